#include "flow/stagingqueue.h"

#include "flow/searchtexts.h"
#include "flow/serverfetch.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

namespace {
// Hands a body on as it arrives and says that it did.
class ReportingConsumer : public BodyConsumer
{
public:
    ReportingConsumer(std::shared_ptr<BodyConsumer> consumer, std::function<void()> arrived)
        : consumer(std::move(consumer))
        , arrived(std::move(arrived))
    {
    }
    void restart() override
    {
        consumer->restart();
        arrived();
    }
    void consume(const char* data, qint64 size) override
    {
        consumer->consume(data, size);
        arrived();
    }

private:
    const std::shared_ptr<BodyConsumer> consumer;
    const std::function<void()> arrived;
};
}

StagingQueue::StagingQueue(UpdaterState& state, UpdateUi& ui, SearchRun& run)
    : state(state)
    , ui(ui)
    , run(run)
    , queue(state.network, state.fetchPolicy)
{
    rebuilders.setMaxThreadCount(qBound(1, QThread::idealThreadCount() / 2, 4));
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
    const bool small = isSmallDelta(deltaSize, target.entry.size);
    const std::shared_ptr<DeltaSpool> spool
        = deltaSize < 0 ? nullptr : small ? DeltaSpool::createInMemory() : DeltaSpool::create();
    const bool viaDelta = spool != nullptr;
    const QString fileName = viaDelta ? usableDeltaName(source, target.entry.sha256) : target.entry.payloadName();
    const qint64 expected = viaDelta ? deltaSize : payloadLimit(target);
    while (!queue.hasRoomFor(expected)) {
        if (!stageNext())
            return false;
    }
    const qint64 offset = reserve(target.entry.size);
    const std::shared_ptr<PayloadUnpacker> unpacker = viaDelta ? nullptr : unpackerAt(target, offset);
    const auto rebuild = small ? std::make_shared<std::shared_ptr<SmallRebuildJob>>() : nullptr;
    // A small delta is rebuilt as soon as its last byte has come, while the next ones arrive.
    const auto arrived = [this, rebuild, spool, deltaSize, source, target] {
        if (rebuild && spool->ok() && spool->size() == deltaSize
            && (!*rebuild || (*rebuild)->generation() != spool->generation()))
            *rebuild = SmallRebuildJob::start(rebuilders, spool->bytes(), spool->generation(), source, target);
        reportProgress();
    };
    const std::shared_ptr<BodyConsumer> consumer = std::make_shared<ReportingConsumer>(
        viaDelta ? std::shared_ptr<BodyConsumer>(spool) : unpacker, arrived);
    const FetchQueue::Ticket ticket = queue.enqueue(settingsFor(fileName, expected), expected, consumer);
    pending.append(
        Pending{target, source, ticket, offset, unpacker, spool, viaDelta ? deltaSize : target.entry.size, rebuild});
    return true;
}

StagingQueue::Arrival StagingQueue::arrival() const
{
    Arrival arrival;
    for (const Pending& body : pending) {
        const qint64 arrived = body.unpacker ? body.unpacker->unpackedSize() : body.spool->size();
        arrival.bytes += qBound<qint64>(0, arrived, body.expected);
        arrival.expected += body.expected;
    }
    return arrival;
}

bool StagingQueue::stageAll()
{
    while (!pending.isEmpty()) {
        if (!stageNext())
            return false;
    }
    return true;
}

// The body stays the next to stage while it is waited for, so that the progress shows its bytes.
bool StagingQueue::stageNext()
{
    const bool staged = stage(pending.first());
    pending.removeFirst();
    if (staged) {
        reportProgress();
        return true;
    }
    queue.abortAll();
    pending.clear();
    return false;
}

bool StagingQueue::stage(const Pending& next)
{
    const FetchResult fetched = queue.take(next.ticket);
    if (next.unpacker)
        return stageFetchedPayload(state, run, fetched, next.unpacker->finish(), next.target);
    if (next.rebuild)
        return stageSmall(next, fetched);
    return stageFetchedDelta(state, run, next.source, fetched, *next.spool, next.target, next.offset)
        || stageFullPayloadNow(next.target, next.offset);
}

// The rebuild started for the delta as it came (or now, when it came otherwise); when the body
// cannot be rebuilt in memory, it is tried as a large delta, then from the full payload.
bool StagingQueue::stageSmall(const Pending& next, const FetchResult& fetched)
{
    const std::shared_ptr<SmallRebuildJob> job = *next.rebuild;
    SmallRebuild rebuilt;
    if (job && job->generation() == next.spool->generation())
        rebuilt = job->wait();
    else if (fetched.ok && next.spool->ok())
        rebuilt = rebuildSmallBody(next.spool->bytes(), next.source, next.target);
    if (stageSmallDelta(state, run, next.source, fetched, *next.spool, rebuilt, next.target, next.offset))
        return true;
    const std::shared_ptr<DeltaSpool> inFile = fetched.ok ? next.spool->inFile() : nullptr;
    return (inFile && stageFetchedDelta(state, run, next.source, fetched, *inFile, next.target, next.offset))
        || stageFullPayloadNow(next.target, next.offset);
}

void StagingQueue::reportProgress()
{
    if (progressed)
        progressed();
}
