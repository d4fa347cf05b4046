/*
 * Collects the bodies that earlier releases published for each target path and offers them as
 * bases for deltas. One release is read by following its pointer file to the catalogue body,
 * decoding the two together and filing the entries under their target paths. The queries work on
 * that shared table and leave it unchanged, so a successful load has to come first.
 */
#include "builder/previousrelease.h"

#include "core/pathutil.h"
#include "packages/catalogue.h"
#include "packages/cataloguemodel.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace {
bool readFile(const QString& path, QByteArray* bytes, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QLatin1String(": ") + file.errorString();
        return false;
    }
    *bytes = file.readAll();
    return true;
}
}

bool CPreviousReleases::load(const QStringList& folders, QString* error)
{
    // The first folder that fails ends the load. What the folders before it added stays in
    // byTarget, unsorted.
    for (const QString& folder : folders) {
        if (!loadFolder(normalizedPath(folder), error))
            return false;
    }
    // Sorted by hash, the bases come out in an order that does not depend on the order of the
    // folders.
    for (QVector<DeltaBase>& bases : byTarget) {
        std::sort(bases.begin(), bases.end(),
                  [](const DeltaBase& a, const DeltaBase& b) { return a.hash < b.hash; });
    }
    return true;
}

bool CPreviousReleases::loadFolder(const QString& folder, QString* error)
{
    // The pointer's bytes are the name of the body file, so the pointer is read first. Both names
    // are appended directly, so folder must end in a separator.
    QByteArray pointer;
    QByteArray body;
    if (!readFile(folder + cataloguePointerFileName(), &pointer, error)
        || !readFile(folder + QString::fromUtf8(pointer), &body, error))
        return false;
    QJsonDocument document;
    if (!decodeServerCatalogue(pointer, body, &document) || !document.isObject()) {
        *error = folder + cataloguePointerFileName() + QLatin1String(": kein gültiger Katalog");
        return false;
    }
    const Catalogue catalogue = Catalogue::fromDocument(document);
    for (const CatalogueComponent& component : catalogue.components()) {
        for (const CatalogueEntry& entry : component.entries) {
            if (entry.isFolder())
                continue;
            DeltaBase base;
            base.hash = entry.sha256;
            base.size = entry.size;
            base.payloadPath = folder + entry.payloadName();
            // This lookup inserts the target path even if no base follows, which is why
            // largestCandidates skips empty lists.
            QVector<DeltaBase>& bases = byTarget[entry.targetPath];
            // A body that stayed the same over several releases is kept once, with the payload of
            // the first folder that had it: if releases 1 and 2 both hold hash A, the base points
            // into release 1.
            const bool known = std::any_of(bases.cbegin(), bases.cend(),
                                           [&](const DeltaBase& b) { return b.hash == base.hash; });
            if (!known && !base.hash.isEmpty() && QFileInfo::exists(base.payloadPath))
                bases.append(base);
        }
    }
    return true;
}

QVector<DeltaBase> CPreviousReleases::basesFor(const QString& targetPath, const QString& newHash) const
{
    // Erasing works on a copy. No stored hash is empty, so the default newHash removes nothing; an
    // unknown path gives an empty list.
    QVector<DeltaBase> bases = byTarget.value(targetPath);
    bases.erase(std::remove_if(bases.begin(), bases.end(), [&](const DeltaBase& b) { return b.hash == newHash; }),
                bases.end());
    return bases;
}

QVector<CPreviousReleases::Candidate> CPreviousReleases::largestCandidates(const QString& sourceFolder,
                                                                          qint64 minSize) const
{
    QVector<Candidate> candidates;
    for (auto it = byTarget.cbegin(); it != byTarget.cend(); ++it) {
        const QFileInfo info(sourceFolder + it.key());
        if (it.value().isEmpty() || !info.isFile() || info.size() < minSize)
            continue;
        candidates.append(Candidate{info.filePath(), info.size(), it.value()});
    }
    // Ties by path, so that the order does not depend on the hash's.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.size != b.size ? a.size > b.size : a.path < b.path;
    });
    // Links to one file (a library under its three names) are one candidate: started early under
    // each name, the later ones only waited for the first one's deltas, and held the workers and
    // the budget that the next large file needed.
    QSet<QString> files;
    // This relies on the sort above: links to one file have the same size, so the smallest path
    // comes first and is the one kept, with its own bases.
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const Candidate& candidate) {
                                        const QString file = QFileInfo(candidate.path).canonicalFilePath();
                                        if (files.contains(file))
                                            return true;
                                        files.insert(file);
                                        return false;
                                    }),
                     candidates.end());
    return candidates;
}
