#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

// What identifies this machine for a staged rollout: something the system keeps, that neither a
// user without administrator rights nor a server can choose. On Windows the machine GUID
// (HKLM\SOFTWARE\Microsoft\Cryptography, MachineGuid); elsewhere /etc/machine-id (or the D-Bus copy
// of it). Where the system has none, a random identity made once and kept in the system's state
// folder (keptMachineIdentityPath()). It never leaves the machine: only its hash with a release
// number is used (rolloutPlace, packages/rolloutstatement.h).
struct MachineIdentity {
    QByteArray bytes;   // trimmed and in lower case; empty: none could be read or made
    QString source;     // where it came from
};

MachineIdentity machineIdentity();

// Where a made identity is kept: /var/lib/kontovia/machine-id, on Windows
// %ProgramData%\Kontovia\machine-id.
QString keptMachineIdentityPath();

// The first of systemFiles that holds an identity, else the one kept at keptFile, made there
// (a random 128-bit number in 32 hex digits) when there is none; a file that is not a regular file,
// is larger than 4 KiB or says "uninitialized" holds none.
MachineIdentity machineIdentityFromFiles(const QStringList& systemFiles, const QString& keptFile);
