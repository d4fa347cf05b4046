#include "cli/bitchoice.h"

#include "install/versionrecord.h"

bool recordNamesBitness(const QString& installationFolder)
{
    // The record's reader gives the default it was passed unless the line is there: read with
    // both defaults, the answers agree exactly when the record decides.
    return readVersionRecord(installationFolder, false).bit64 == readVersionRecord(installationFolder, true).bit64;
}

bool is64BitArchitecture(const QString& architecture)
{
    // x86_64, arm64, ia64, mips64, power64, riscv64, s390x, sparcv9 (Qt's names).
    return architecture.contains(QLatin1String("64")) || architecture == QLatin1String("s390x")
        || architecture == QLatin1String("sparcv9");
}
