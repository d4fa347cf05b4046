#pragma once
#include "flow/deltastaging.h"
#include "flow/payloadstaging.h"
#include "transfer/fetchqueue.h"

#include <QList>
#include <QThreadPool>
#include <functional>

class UpdateUi;

// The bodies one search needs, fetched ahead several at once and staged in the order the search
// asked for them, so that the staging file, the log and the boxes read as if each had been
// fetched in its turn. What is still in flight when the queue goes is aborted with it.
class StagingQueue
{
public:
    StagingQueue(UpdaterState& state, UpdateUi& ui, SearchRun& run);

    // Asks for the entry's body: from a delta against the installed file where one is listed,
    // else the full payload. Earlier bodies are staged first while there is no room ahead; false
    // when one of them failed, with its red lines in the run's log.
    bool add(const EntryTarget& target, const DeltaSource& source);
    // Stages everything asked for, in order; false at the first failure (red lines in the log).
    bool stageAll();
    // Lets finished transfers make way for the next ones while the search reads files.
    void serviceNetwork() { queue.serviceNetwork(); }
    // The entry whose body is staged next (also while it is waited for); null when nothing waits.
    const EntryTarget* nextToStage() const { return pending.isEmpty() ? nullptr : &pending.first().target; }
    // How far the bodies not yet staged have come, of all they will bring: a payload by its body
    // unpacked so far of the catalogue size, a delta by its bytes of its listed size.
    struct Arrival {
        qint64 bytes = 0;
        qint64 expected = 0;
    };
    Arrival arrival() const;
    // Called after each body staged and whenever bytes of a body arrive, so that the search's
    // progress follows the transfers.
    void setProgressHook(std::function<void()> hook) { progressed = std::move(hook); }

private:
    // Each body has its place in the staging file from the moment it is asked for, so that bodies
    // arriving side by side are written there as they come, in the order they were asked for.
    struct Pending {
        EntryTarget target;
        DeltaSource source;
        FetchQueue::Ticket ticket;
        qint64 offset;
        std::shared_ptr<PayloadUnpacker> unpacker; // null: a delta
        std::shared_ptr<DeltaSpool> spool;
        qint64 expected; // the body's size, or the delta's
        // A small delta: its rebuild, started on a worker once the delta has come whole.
        std::shared_ptr<std::shared_ptr<SmallRebuildJob>> rebuild;
    };
    bool stageNext();
    bool stage(const Pending& next);
    void reportProgress();
    bool stageFullPayloadNow(const EntryTarget& target, qint64 offset);
    bool stageSmall(const Pending& next, const FetchResult& fetched);
    qint64 reserve(qint64 length);
    std::shared_ptr<PayloadUnpacker> unpackerAt(const EntryTarget& target, qint64 offset);
    DownloadSettings settingsFor(const QString& fileName, qint64 maxBodySize) const;

    UpdaterState& state;
    UpdateUi& ui;
    SearchRun& run;
    std::function<void()> progressed; // outlives the transfers, which report to it
    QThreadPool rebuilders; // declared before the queue: the transfers start rebuilds on it
    FetchQueue queue;
    QList<Pending> pending;
    qint64 reservedEnd = 0;
};
