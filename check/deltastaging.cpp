/*
 * Saves a full download by rebuilding a new file body from the installed file and a smaller delta.
 * usableDeltaSize and usableDeltaName tell the caller what to fetch; stageFetchedDelta then
 * applies the fetched bytes, verifies the result and appends it to the staging file. The choice of
 * delta is not stored but worked out again from the DeltaSource each time, so the same unchanged
 * source has to be passed to all three. Failures on the way are only written to the debug output.
 */
#include "check/deltastaging.h"

#include "core/regularfile.h"
#include "core/sha256.h"
#include "packages/delta.h"
#include "packages/suffixdelta.h"
#include "transfer/fetchqueue.h"

#include <QDebug>
#include <QFile>
#include <QJsonObject>

namespace {
// The installed body, only if it still has the hash the search read.
bool readInstalledBody(const QString& fullPath, const QString& hash, QByteArray* body)
{
    QFile file;
    QString errorText;
    if (openRegularFile(file, fullPath, &errorText) != RegularFileStatus::Opened) {
        qDebug() << "delta not used:" << fullPath << errorText;
        return false;
    }
    *body = file.read(file.size());
    // The delta fits exactly one old body. A file edited or replaced since the search hashed it
    // would rebuild to garbage, so it is hashed again from the very bytes that will be used.
    if (file.error() != QFileDevice::NoError || sha256Hex(*body) != hash) {
        qDebug() << "delta not used:" << fullPath << "changed since it was read";
        return false;
    }
    return true;
}

enum class DeltaMethod { Zstd, SuffixArray };

struct ListedDelta {
    DeltaMethod method = DeltaMethod::Zstd;
    double size = -1;   // -1: none from the installed body
};

// The smallest delta from the installed body among the methods this updater knows.
ListedDelta chosenDelta(const DeltaSource& source)
{
    ListedDelta chosen;
    // Looks at one list and stops at its first entry that fits the installed hash (and the method,
    // where one is named); later entries for the same hash are not compared.
    const auto consider = [&](const QJsonArray& deltas, bool withMethod) {
        for (const QJsonValue& value : deltas) {
            const QJsonObject delta = value.toObject();
            if (delta.value(QLatin1String("from")).toString() != source.installedHash)
                continue;
            if (withMethod && delta.value(QLatin1String("method")).toString() != QLatin1String(suffixDeltaMethod))
                continue;
            const double size = delta.value(QLatin1String("size")).toDouble(-1);
            // Strictly smaller, so on equal sizes the first list wins. With 900 in "deltas" and
            // 700 in "method_deltas" the suffix delta is chosen; with 700 in both, the Zstd one. A
            // missing or negative size offers nothing.
            if (size >= 0 && (chosen.size < 0 || size < chosen.size))
                chosen = ListedDelta{withMethod ? DeltaMethod::SuffixArray : DeltaMethod::Zstd, size};
            return;
        }
    };
    // Without an installed file there is no hash, and an entry lacking "from" would otherwise
    // match the empty text.
    if (!source.installedHash.isEmpty()) {
        consider(source.deltas, false);
        consider(source.methodDeltas, true);
    }
    return chosen;
}

// A rebuild by the delta's method into one buffer of the catalogue size.
bool applyChosenDelta(const DeltaSource& source, const QByteArray& installed, const QByteArray& delta,
                      qint64 bodySize, QByteArray* body, QString* error)
{
    if (chosenDelta(source).method == DeltaMethod::Zstd)
        return applyDelta(installed, delta, bodySize, body, error);
    // The buffer is reserved and appended to with int sizes, so a larger body has to be refused
    // before the casts below.
    if (bodySize < 0 || bodySize > qint64(INT_MAX)) {
        *error = QStringLiteral("size out of range");
        return false;
    }
    body->clear();
    // Reserved once at the final size, so the pieces appended below do not make the buffer grow
    // and copy itself repeatedly.
    body->reserve(int(bodySize));
    return applySuffixDelta(ByteView{installed.constData(), installed.size()}, ByteView{delta.constData(), delta.size()},
                            bodySize, [body](const char* data, qint64 size, QString*) {
                                body->append(data, int(size));
                                return true;
                            },
                            error);
}

bool rebuildBody(const DeltaSource& source, const FetchResult& fetched, const EntryTarget& target, QByteArray* body)
{
    const QString name = usableDeltaName(source, target.sha);
    if (!fetched.ok) {
        qDebug() << "delta not used:" << name << fetched.errorText;
        return false;
    }
    QByteArray installed;
    if (!readInstalledBody(target.fullPath, source.installedHash, &installed))
        return false;
    QString error;
    if (!applyChosenDelta(source, installed, fetched.body, target.bodySize, body, &error)) {
        qDebug() << "delta not used:" << name << error;
        return false;
    }
    // The last word on the rebuild: a delta that applies without error can still yield other
    // bytes, and only the catalogue's hash shows that.
    if (sha256Hex(*body) != target.sha) {
        qDebug() << "delta not used:" << name << "the rebuilt body does not have the catalogue hash";
        return false;
    }
    qDebug() << "delta used:" << name << fetched.body.size() << "bytes fetched in place of a payload for"
             << target.bodySize << "bytes";
    return true;
}
}

qint64 usableDeltaSize(const DeltaSource& source, qint64 maxSize)
{
    const ListedDelta chosen = chosenDelta(source);
    // Compared before the conversion, which a listed 1e300 would overflow.
    if (chosen.size < 0 || chosen.size > double(maxSize)) {
        // Only the oversized case is reported; having no delta at all is ordinary and returns -1
        // silently.
        if (chosen.size > double(maxSize))
            qDebug() << "delta not used: the one from" << source.installedHash << "is listed with" << chosen.size
                     << "bytes, more than the full payload may have";
        return -1;
    }
    return qint64(chosen.size);
}

QString usableDeltaName(const DeltaSource& source, const QString& sha)
{
    return chosenDelta(source).method == DeltaMethod::SuffixArray ? suffixDeltaName(sha, source.installedHash)
                                                                  : deltaPayloadName(sha, source.installedHash);
}

bool stageFetchedDelta(UpdaterState& state, SearchRun& run, const DeltaSource& source, const FetchResult& fetched,
                       const EntryTarget& target)
{
    QByteArray body;
    // Nothing has been appended or recorded up to here, so a failed rebuild leaves the staging
    // file and the map as they were for the full payload.
    if (!rebuildBody(source, fetched, target, &body))
        return false;
    qint64 offset = 0;
    QString writeError;
    // A staging file that cannot be written fails the full payload the same way; it reports it.
    if (!appendBody(state.stagingFile, body, &offset, &writeError)) {
        qDebug() << "delta not used:" << target.fullPath << writeError;
        return false;
    }
    // Recorded as needed at once, under the catalogue hash that the body was just verified
    // against.
    addRecord(state.stagedFileMap, target.sha,
              StagedFile{offset, body.size(), target.componentIndex, target.fileIndex, true});
    // Counts the rebuilt body, not the smaller delta that was downloaded, just as the full payload
    // route does.
    run.totalBytes += body.size();
    return true;
}
