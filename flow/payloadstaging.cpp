/*
 * Unpacks a payload while it downloads and records the body once it has proved right. Received
 * bytes pass through consume into the inflater, whose output comes back through unpacked to be
 * hashed and written to the staging area. finish then sums up the transfer, and
 * stageFetchedPayload decides from that whether a record is added.
 */
#include "flow/payloadstaging.h"

#include "flow/searchtexts.h"
#include "core/logline.h"
#include "transfer/fetchqueue.h"

#include <QCoreApplication>

qint64 payloadLimit(const EntryTarget& target)
{
    return maxPayloadSize(target.entry.size);
}

// The inflater's callback holds this object's address, so the unpacker must not be copied or moved
// once built.
PayloadUnpacker::PayloadUnpacker(qint64 bodySize, const StagedBodyWriter& writer)
    : writer(writer)
    , inflater(bodySize, [this](const char* data, qint64 size) { unpacked(data, size); })
{
}

void PayloadUnpacker::restart()
{
    // Everything gathered is reset together; a part left over would mix bytes of the dropped
    // attempt into the next body's hash, length or position.
    inflater.restart();
    writer.restart();
    hash.result(); // starts afresh
    received.result();
    receivedSize = 0;
    bodySize = 0;
}

void PayloadUnpacker::consume(const char* data, qint64 size)
{
    // Hashed before unpacking, so that a payload that cannot be unpacked can still be identified
    // in the log.
    received.addData(data, size);
    receivedSize += size;
    inflater.feed(data, size);
}

void PayloadUnpacker::unpacked(const char* data, qint64 size)
{
    hash.addData(data, size);
    writer.write(data, size);
    bodySize += size;
}

UnpackedBody PayloadUnpacker::finish()
{
    UnpackedBody unpacked;
    unpacked.offset = writer.offset();
    // Unless the inflater reports success, the length is 0 and the hash that of empty input, so a
    // partial body's hash is not passed on.
    const bool whole = inflater.succeeded();
    unpacked.length = whole ? writer.written() : 0;
    unpacked.hash = whole ? hash.resultHex() : sha256Hex(QByteArray());
    unpacked.writeOk = writer.ok();
    unpacked.writeError = writer.error();
    unpacked.receivedHash = received.resultHex();
    unpacked.receivedSize = receivedSize;
    return unpacked;
}

namespace {

// The hash of the body that came; a payload that gave no body (damaged, cut, an error page) has
// none, and the hash of the empty body would only mislead: the hash of the bytes received then.
QString receivedHashText(const UnpackedBody& unpacked)
{
    if (unpacked.length > 0)
        return unpacked.hash;
    return SearchTexts::tr("%1 (empfangene Datei, %2 Bytes, nicht entpackbar)")
        .arg(unpacked.receivedHash)
        .arg(unpacked.receivedSize);
}

} // namespace

std::shared_ptr<PayloadUnpacker> payloadUnpacker(const EntryTarget& target, const StagedBodyWriter& writer)
{
    return std::make_shared<PayloadUnpacker>(target.entry.size, writer);
}

bool stageFetchedPayload(UpdaterState& state, SearchRun& run, const FetchResult& fetched, const UnpackedBody& unpacked,
                         const EntryTarget& target)
{
    if (!fetched.ok) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Fehler beim Laden der Datei:"), target.entry.targetPath,
                      fetched.errorText);
        if (state.offlineLoaded) {
            appendLogLine(run.logText, LogLine::Error,
                          SearchTexts::tr("Die Datei '%1' (%2,%3) befindet sich nicht im Offline-Update.")
                              .arg(target.entry.targetPath, QString::number(target.entry.componentIndex),
                                   QString::number(target.entry.index)));
        }
        return false;
    }

    // Checked before the write result, so wrong data is reported as such even when writing failed
    // as well. The hash covers the bytes handed to the writer, not what reached the disk, which is
    // why writeOk needs its own check.
    if (unpacked.hash != target.entry.sha256) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Falscher Hash-Wert der Serverdaten:"),
                      target.entry.targetPath, receivedHashText(unpacked));
        return false;
    }
    // Written as it came; a write that failed part way leaves bytes no record reaches.
    if (!unpacked.writeOk) {
        appendLogLine(run.logText, LogLine::Error, SearchTexts::tr("Fehler beim Schreiben der temporären Datei:"),
                      target.fullPath, unpacked.writeError);
        return false;
    }
    // The record makes the bytes at this offset count as staged, so it comes after every check.
    // The total grows by the unpacked length: a 3000-byte download giving a 10000-byte body adds
    // 10000.
    addRecord(state.stagedFileMap, target.entry.sha256,
              StagedFile{unpacked.offset, unpacked.length, target.entry.componentIndex, target.entry.index, true});
    run.totalBytes += unpacked.length;
    return true;
}
