#pragma once
#include "core/logline.h"

#include <QString>

struct TargetWriteResult;
struct VerifiedSigner;

// "versioninfo.dat": five decimal lines (year, edition, certificate, beta, 64-bit), CR LF between.
struct VersionRecordValues {
    int installedEdition = -1;   // -1: none recorded
    bool editionKnown = false;
    int preselectedEdition = 3;
    int certificateFlag = -1;    // -1: none recorded
    int betaFlag = -1;           // -1: none recorded
    bool bit64 = false;          // the --bit option unless the record has a fifth line
};

QString versionRecordPath(const QString& installationFolder);

// Reads the record of the installation folder (ending with "/"); any problem leaves the defaults.
VersionRecordValues readVersionRecord(const QString& installationFolder, bool bitOption);

// Writes the record to a new file that replaces the old one in one rename (a link of that name is
// replaced, never followed; a replaced file's permissions are kept, plus the owner's write bit).
// On failure appends one error line to logText and returns false.
bool writeVersionRecord(const QString& installationFolder, int year, int edition,
                        int certificateFlag, int betaFlag, int bit64Flag, LogText& logText);

// Records the signed release installed for the catalogue year in "releaseinfo.dat", written as the
// version record is. On failure appends one error line to logText and returns false.
bool writeReleaseRecord(const QString& installationFolder, int year, quint64 release, LogText& logText);
// Under root keys (signer.rooted) also notes the release with its key in "releasestate.dat" and in
// the system's state (flow/releasestate.h), and drops the lines that no longer hold.
bool writeReleaseRecord(const QString& installationFolder, int year, quint64 release, const VerifiedSigner& signer,
                        LogText& logText);

// The plain log line for a temporary file of an earlier, killed write that a write removed.
void logRemovedLeftOver(const TargetWriteResult& result, LogText& logText);
