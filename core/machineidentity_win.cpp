#include "core/machineidentity.h"

#include <QDir>
#include <QSettings>

QString keptMachineIdentityPath()
{
    QString programData = qEnvironmentVariable("ProgramData");
    if (programData.isEmpty())
        programData = QStringLiteral("C:/ProgramData");
    return QDir::fromNativeSeparators(programData) + QStringLiteral("/Kontovia/machine-id");
}

MachineIdentity machineIdentity()
{
#ifdef KV_TRUSTED_KEYS_FROM_ENVIRONMENT
    // A build for tests only: the suites play many machines.
    const QByteArray given = qgetenv("KV_MACHINE_ID").trimmed().toLower();
    if (!given.isEmpty())
        return MachineIdentity{given, QStringLiteral("KV_MACHINE_ID")};
#endif
    // The 64-bit view: a 32-bit program would otherwise read the redirected key, which has no GUID.
    const QString key = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography");
    const QSettings settings(key, QSettings::Registry64Format);
    const QByteArray guid = settings.value(QStringLiteral("MachineGuid")).toString().trimmed().toLower().toUtf8();
    if (!guid.isEmpty())
        return MachineIdentity{guid, key + QStringLiteral("\\MachineGuid")};
    return machineIdentityFromFiles({}, keptMachineIdentityPath());
}
