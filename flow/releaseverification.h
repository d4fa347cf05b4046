#pragma once
#include "flow/updaterstate.h"
#include "core/logline.h"

class UpdateUi;

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <memory>

// Signed releases. With no trusted key configured (KV_TRUSTED_KEYS, see serversettings.h) every
// check passes without a look at any statement, so unsigned releases load exactly as before.

// Server attempt: fetches "info_v2.sig" of the state's catalogue year and checks it against the
// pointer bytes, the year, the clock and the release installed last for that year. On refusal
// appends the red line to logText and returns Refused. A statement that did not come
// for a network failure (no answer at all, the time limit) is not refused: its fetch failed, with
// the reason in its red line. Sets state.verifiedRelease on success.
// statementName: "info_v2.sig", or "info_v2_next.sig" for the release of a staged rollout.
// signedAt, when given, receives the accepted statement's signing time (its extension's); 0: not known.
enum class ServerStatement { Accepted, Refused, NotFetched };
ServerStatement checkServerStatement(UpdaterState& state, UpdateUi& ui, const QByteArray& pointer, LogText& logText,
                                     const QString& statementName = QStringLiteral("info_v2.sig"),
                                     qint64* signedAt = nullptr);

// Offline archive: checks "<archive>.sig" (archivePath's) against the open archive file; on refusal, or when the
// archive cannot be copied to be checked (NotChecked), shows the box before anything of the
// archive is read. With keys configured the archive is
// copied, while it is hashed, into a private file that nobody else can reach; on success
// *verifiedCopy holds it, and the archive is read from it: what the statement vouches for is what
// is read, even when the file changes or another is put in its place. Without keys *verifiedCopy
// stays null. Sets state.verifiedRelease on success.
enum class ArchiveStatement { Accepted, Refused, NotChecked };
ArchiveStatement checkArchiveStatement(UpdaterState& state, UpdateUi& ui, QFile& archive, const QString& archivePath,
                                       std::unique_ptr<QFile>* verifiedCopy);

// The release keys that statements are checked against; *configured false: releases are not verified.
// The release keys whose signed files (the rollout's share) count: under root keys those of the
// year folder's key list, once it verifies and is not older than one seen; else the configured ones.
// configured false: none to check with, so no such file is taken.
QList<QByteArray> trustedReleaseKeys(UpdaterState& state, UpdateUi& ui, bool* configured);
