#pragma once
#include <QByteArray>
#include <QString>

// The system's copy of an installation's release state (releasestate.h), where the installation's
// users cannot write: on Windows the value named after the installation under
// HKEY_LOCAL_MACHINE\SOFTWARE\Kontovia\Update\ReleaseState, elsewhere the file
// "<id>.state" in the state folder (KV_STATE_FOLDER at build time, /var/lib/kontovia by default).
// <id> is 16 hex digits of the SHA-256 of the installation folder's canonical path. A build for
// tests takes the folder from the environment variable KV_STATE_FOLDER when it is set, on Windows too.

// Where the copy of this installation lies, for log lines and the documentation.
QString systemStateLocation(const QString& installationFolder);

// The copy's text; empty when there is none or it cannot be trusted (a file that others may write).
QByteArray readSystemState(const QString& installationFolder);

// Replaces the copy; false when this run may not (not elevated, not root), with the reason.
bool writeSystemState(const QString& installationFolder, const QByteArray& text, QString* errorText);

// Shared by both systems: the file of the copy in a state folder.
QString systemStateFile(const QString& folder, const QString& installationFolder);
QByteArray readSystemStateFile(const QString& path);
bool writeSystemStateFile(const QString& path, const QByteArray& text, QString* errorText);
// The folder a build for tests names in KV_STATE_FOLDER; empty in a release build.
QString testStateFolder();
