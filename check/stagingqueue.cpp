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

DownloadSettings StagingQueue::settingsFor(const QString& fileName, qint64 maxBodySize) const
{
    return serverFileSettings(state, ui, SearchTexts::tr("Lade Datei..."), fileName, maxBodySize);
}

bool StagingQueue::add(const EntryTarget& target, const DeltaSource& source)
{
    const qint64 deltaSize = usableDeltaSize(source);
    const bool viaDelta = deltaSize >= 0;
    const QString fileName = viaDelta ? usableDeltaName(source, target.sha) : payloadName(target.sha);
    const qint64 expected = viaDelta ? deltaSize : payloadLimit(state, target);
    while (!queue.hasRoomFor(expected)) {
        if (!stageNext())
            return false;
    }
    const FetchQueue::Ticket ticket = queue.enqueue(settingsFor(fileName, expected), expected);
    pending.append(Pending{target, source, ticket, viaDelta});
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
    if (next.viaDelta && stageFetchedDelta(state, run, next.source, fetched, next.target))
        return true;
    // A failed delta falls back to the full payload, needed now (after a cancel it fails at once).
    const FetchResult full = next.viaDelta
        ? queue.fetchNow(settingsFor(payloadName(next.target.sha), payloadLimit(state, next.target)))
        : fetched;
    if (stageFetchedPayload(state, run, full, next.target))
        return true;
    queue.abortAll();
    pending.clear();
    return false;
}
