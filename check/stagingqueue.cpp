/*
 * Downloads the bodies of file entries through a fetch queue and stages them in the order they
 * were added. add() makes room by staging the oldest pending downloads, and stageAll() drains the
 * rest. Both go through stageNext(), where a delta that cannot be staged falls back to the full
 * payload, and the first failure drops everything still queued.
 */
#include "check/stagingqueue.h"

#include "check/searchtexts.h"
#include "check/serverfetch.h"

#include <QCoreApplication>

StagingQueue::StagingQueue(UpdaterState& state, UpdateUi& ui, SearchRun& run)
    : state(state)
    , ui(ui)
    , run(run)
    , queue(state.network, state.fetchPolicy)
{
}

// A failed delta falls back to the full payload, needed now (after a cancel it fails at once).
bool StagingQueue::stageFullPayloadNow(const EntryTarget& target)
{
    const std::shared_ptr<PayloadUnpacker> unpacker = payloadUnpacker(target);
    const FetchResult fetched = queue.fetchNow(settingsFor(target.entry.payloadName(), payloadLimit(target)), unpacker);
    return stageFetchedPayload(state, run, fetched, unpacker->finish(), target);
}

DownloadSettings StagingQueue::settingsFor(const QString& fileName, qint64 maxBodySize) const
{
    return serverFileSettings(state, ui, SearchTexts::tr("Lade Datei..."), fileName, maxBodySize);
}

bool StagingQueue::add(const EntryTarget& target, const DeltaSource& source)
{
    // A negative size means no usable delta. Otherwise the delta's size, not the payload's limit,
    // is both the room asked for and the download's limit.
    const qint64 deltaSize = usableDeltaSize(source, payloadLimit(target));
    const bool viaDelta = deltaSize >= 0;
    const QString fileName = viaDelta ? usableDeltaName(source, target.entry.sha256) : target.entry.payloadName();
    const qint64 expected = viaDelta ? deltaSize : payloadLimit(target);
    // stageNext() takes from pending without a check, so the loop relies on the queue having room
    // once nothing is pending.
    while (!queue.hasRoomFor(expected)) {
        if (!stageNext())
            return false;
    }
    // The missing unpacker is also the mark by which stageNext() later knows a delta.
    const std::shared_ptr<PayloadUnpacker> unpacker = viaDelta ? nullptr : payloadUnpacker(target);
    const FetchQueue::Ticket ticket = queue.enqueue(settingsFor(fileName, expected), expected, unpacker);
    pending.append(Pending{target, source, ticket, unpacker});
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
    } else if (stageFetchedDelta(state, run, next.source, fetched, next.target) || stageFullPayloadNow(next.target)) {
        return reportStaged();
    }
    // pending goes together with the aborted downloads, so that no later call takes a ticket of
    // theirs.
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
