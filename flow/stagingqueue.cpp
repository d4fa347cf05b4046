#include "flow/stagingqueue.h"

#include "flow/searchtexts.h"
#include "flow/serverfetch.h"

#include <QCoreApplication>
#include <QFile>

StagingQueue::StagingQueue(UpdaterState& state, UpdateUi& ui, SearchRun& run)
    : state(state)
    , ui(ui)
    , run(run)
    , queue(state.network, state.fetchPolicy)
{
}

// A failed delta falls back to the full payload, needed now (after a cancel it fails at once).
bool StagingQueue::stageFullPayloadNow(const EntryTarget& target, qint64 offset)
{
    const std::shared_ptr<PayloadUnpacker> unpacker = unpackerAt(target, offset);
    const FetchResult fetched = queue.fetchNow(settingsFor(target.entry.payloadName(), payloadLimit(target)), unpacker);
    return stageFetchedPayload(state, run, fetched, unpacker->finish(), target);
}

// The place of the next body: after every body staged so far, in this search or before it (the
// offline archive's, an earlier search's, and what a failed one left), and after the places given.
qint64 StagingQueue::reserve(qint64 length)
{
    const qint64 end = state.stagingFile ? state.stagingFile->size() : 0;
    const qint64 offset = qMax(end, reservedEnd);
    reservedEnd = offset + qMax<qint64>(length, 0);
    return offset;
}

// The staging file is created before the first body comes; when it cannot be, the body is still
// fetched and checked, and staging it reports the system's reason, as writing it would.
std::shared_ptr<PayloadUnpacker> StagingQueue::unpackerAt(const EntryTarget& target, qint64 offset)
{
    QString error;
    openStagingFileOnce(state.stagingFile, &error);
    return payloadUnpacker(target, StagedBodyWriter(state.stagingFile, offset, error));
}

DownloadSettings StagingQueue::settingsFor(const QString& fileName, qint64 maxBodySize) const
{
    return serverFileSettings(state, ui, SearchTexts::tr("Lade Datei..."), fileName, maxBodySize);
}

bool StagingQueue::add(const EntryTarget& target, const DeltaSource& source)
{
    const qint64 deltaSize = usableDeltaSize(source, payloadLimit(target));
    const std::shared_ptr<DeltaSpool> spool = deltaSize >= 0 ? DeltaSpool::create() : nullptr;
    const bool viaDelta = spool != nullptr;
    const QString fileName = viaDelta ? usableDeltaName(source, target.entry.sha256) : target.entry.payloadName();
    const qint64 expected = viaDelta ? deltaSize : payloadLimit(target);
    while (!queue.hasRoomFor(expected)) {
        if (!stageNext())
            return false;
    }
    const qint64 offset = reserve(target.entry.size);
    const std::shared_ptr<PayloadUnpacker> unpacker = viaDelta ? nullptr : unpackerAt(target, offset);
    const std::shared_ptr<BodyConsumer> consumer = viaDelta ? std::shared_ptr<BodyConsumer>(spool) : unpacker;
    const FetchQueue::Ticket ticket = queue.enqueue(settingsFor(fileName, expected), expected, consumer);
    pending.append(Pending{target, source, ticket, offset, unpacker, spool});
    return true;
}

bool StagingQueue::stageAll()
{
    while (!pending.isEmpty()) {
        if (!stageNext())
            return false;
    }
    return true;
}

bool StagingQueue::stageNext()
{
    const Pending next = pending.takeFirst();
    const FetchResult fetched = queue.take(next.ticket);
    if (next.unpacker) {
        if (stageFetchedPayload(state, run, fetched, next.unpacker->finish(), next.target))
            return reportStaged();
    } else if (stageFetchedDelta(state, run, next.source, fetched, *next.spool, next.target, next.offset)
               || stageFullPayloadNow(next.target, next.offset)) {
        return reportStaged();
    }
    queue.abortAll();
    pending.clear();
    return false;
}

bool StagingQueue::reportStaged()
{
    if (staged)
        staged();
    return true;
}
