/*
 * Takes a downloaded payload from compressed bytes to a verified body in the staging file. For
 * each entry payloadUnpacker makes a consumer that inflates and hashes the data as it arrives;
 * finish() then hands over the body with its hashes, and stageFetchedPayload compares them with
 * the catalogue, appends the body and records it as needed. The hash of the received bytes runs
 * alongside for error reporting only.
 */
#include "check/payloadstaging.h"

#include "check/searchtexts.h"
#include "core/logline.h"
#include "transfer/fetchqueue.h"

#include <QCoreApplication>

qint64 payloadLimit(const EntryTarget& target)
{
    return maxPayloadSize(target.entry.size);
}

void PayloadUnpacker::restart()
{
    // Everything counted so far has to go together. A leftover hashed count, say 500, would keep
    // the first 500 bytes of the new attempt out of the hash.
    inflater.restart();
    hash.result(); // starts afresh
    hashed = 0;
    received.result();
    receivedSize = 0;
}

void PayloadUnpacker::consume(const char* data, qint64 size)
{
    received.addData(data, size);
    receivedSize += size;
    inflater.feed(data, size);
    // One piece of input may yield no output or a lot, so only the part beyond hashed is added. If
    // 300 bytes were hashed and 800 are now produced, bytes 300 to 799 follow.
    if (inflater.produced() > hashed) {
        hash.addData(inflater.output() + hashed, inflater.produced() - hashed);
        hashed = inflater.produced();
    }
}

UnpackedBody PayloadUnpacker::finish()
{
    UnpackedBody unpacked;
    unpacked.body = inflater.finish();
    // A refused payload has the empty body, whatever part of it was hashed.
    unpacked.hash = hashed == unpacked.body.size() ? hash.resultHex() : sha256Hex(unpacked.body);
    unpacked.receivedHash = received.resultHex();
    unpacked.receivedSize = receivedSize;
    return unpacked;
}

namespace {

// The hash of the body that came; a payload that gave no body (damaged, cut, an error page) has
// none, and the hash of the empty body would only mislead: the hash of the bytes received then.
QString receivedHashText(const UnpackedBody& unpacked)
{
    if (!unpacked.body.isEmpty())
        return unpacked.hash;
    return SearchTexts::tr("%1 (empfangene Datei, %2 Bytes, nicht entpackbar)")
        .arg(unpacked.receivedHash)
        .arg(unpacked.receivedSize);
}

} // namespace

std::shared_ptr<PayloadUnpacker> payloadUnpacker(const EntryTarget& target)
{
    return std::make_shared<PayloadUnpacker>(target.entry.size);
}

bool stageFetchedPayload(UpdaterState& state, SearchRun& run, const FetchResult& fetched, const UnpackedBody& unpacked,
                         const EntryTarget& target)
{
    if (!fetched.ok) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Fehler beim Laden der Datei:"), target.entry.targetPath,
                      fetched.errorText);
        if (state.offlineLoaded) {
            // With an offline archive loaded, a second line names the file and its two indices.
            // The path is escaped here because the log is HTML.
            appendLogLine(run.logText, LogLine::Error,
                          SearchTexts::tr("Die Datei '%1' (%2,%3) befindet sich nicht im Offline-Update.")
                              .arg(target.entry.targetPath.toHtmlEscaped(), QString::number(target.entry.componentIndex),
                                   QString::number(target.entry.index)));
        }
        return false;
    }

    if (unpacked.hash != target.entry.sha256) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Falscher Hash-Wert der Serverdaten:"),
                      target.entry.targetPath, receivedHashText(unpacked));
        return false;
    }
    const QByteArray& body = unpacked.body;

    qint64 offset = 0;
    QString writeError;
    if (!appendBody(state.stagingFile, body, &offset, &writeError)) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Fehler beim Schreiben der temporären Datei:"),
                      target.fullPath, writeError);
        return false;
    }
    addRecord(state.stagedFileMap, target.entry.sha256,
              StagedFile{offset, body.size(), target.entry.componentIndex, target.entry.index, true});
    // Bytes of the unpacked body, not of the download.
    run.totalBytes += body.size();
    return true;
}
