#pragma once
#include "packages/cataloguemodel.h"

#include <QByteArray>
#include <QString>

// The undo store ("kv_undo.kvnew" in the installation folder, format: docs/undo-store.md) keeps
// what the last run replaced or removed; the installation writes it (install/undostore.h). Its
// name ends in the writer's reserved suffix, which no catalogue entry may hold, so it is never
// taken for part of the installation. After "--undo" it holds the record of the release taken back
// ("undone"), which the search reads here: that release is not installed again until the server
// offers a higher release number (unsigned: another catalogue), unless asked to.

QString undoStoreFolderName();

// Identifies a catalogue by what it installs (components, their entries' paths, bodies and file times),
// so that an unsigned catalogue served again is known as the one taken back: 32 bytes of SHA-256.
QByteArray catalogueFingerprint(const Catalogue& catalogue, int year);

// The release taken back by the last "--undo".
struct UndoneRelease {
    int year = 0;
    quint64 release = 0;     // 0: an unsigned catalogue
    QByteArray fingerprint;  // catalogueFingerprint of it
};

QString undoneRecordPath(const QString& installationFolder);
QByteArray undoneRecordBytes(const UndoneRelease& undone);
// false when there is none (no file, or none of this format).
bool readUndoneRecord(const QString& installationFolder, UndoneRelease* undone);

// Whether the catalogue offered is held as the release taken back: the same catalogue (by its
// fingerprint, also when signed again under a higher number), or a signed release whose number
// lies above the one recorded for its year and not above the undone one. *releaseName receives
// the undone release's number, or for an unsigned one the catalogue's version.
bool isHeldAsUndone(const QString& installationFolder, const Catalogue& catalogue, int year, quint64 offeredRelease,
                    QString* releaseName = nullptr);
