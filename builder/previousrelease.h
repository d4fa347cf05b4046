#pragma once
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// A body of an earlier release that a new body may be described against.
struct DeltaBase {
    QString hash;          // SHA-256 text of the old body
    qint64 size = 0;       // its catalogue size
    QString payloadPath;   // "<hash>.bin" in the earlier release's folder
};

// The file entries of earlier releases (their target folders, each with "info_v2.bin", the
// catalogue body and the payloads), by target path.
class CPreviousReleases
{
public:
    // false (and *error) when a folder has no readable catalogue; entries without a payload are left out.
    bool load(const QStringList& folders, QString* error);
    bool isEmpty() const { return byTarget.isEmpty(); }
    // The earlier bodies of this target path other than newHash, by hash, each hash once.
    QVector<DeltaBase> basesFor(const QString& targetPath, const QString& newHash = QString()) const;

    // The files below sourceFolder (ending in "/") that have earlier bodies and at least minSize
    // bytes, largest first, with their earlier bodies: the deltas worth starting before the walk.
    struct Candidate {
        QString path;
        qint64 size = 0;
        QVector<DeltaBase> bases;
    };
    QVector<Candidate> largestCandidates(const QString& sourceFolder, qint64 minSize) const;

private:
    bool loadFolder(const QString& folder, QString* error);

    QHash<QString, QVector<DeltaBase>> byTarget;
};
