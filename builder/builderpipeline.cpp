#include "builder/builderpipeline.h"

#include "builder/buildercompressor.h"
#include "builder/builderlogging.h"
#include "builder/deltabuilder.h"
#include "builder/suffixdeltabuilder.h"
#include "builder/x86deltabuilder.h"
#include "core/sha256.h"
#include "packages/compression.h"
#include "packages/delta.h"
#include "packages/packagetexts.h"
#include "packages/suffixdelta.h"
#include "packages/x86delta.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>
#include <QScopeGuard>

#include <algorithm>
#include <thread>

namespace {
// Bodies over this size go one step after another, see process().
constexpr qint64 payloadFirstSize = 256ll << 20;
}

EntryTimes entryTimes(const QString& path)
{
    const QFileInfo info(path);
    return {info.birthTime(), info.lastModified(), info.lastRead()};
}

CBuilderPipeline::CBuilderPipeline(const QString& payloadFolder, bool keepPayloadBytes,
                                   int workerCount, qint64 byteBudget)
    : folder(payloadFolder), keepPayloads(keepPayloadBytes), budget(byteBudget),
      maxJobs(size_t(qMax(1, workerCount)) * 32), threads(qMax(1, workerCount))
{
    chunkPool.setMaxThreadCount(qMax(1, workerCount));
    for (int i = 0; i < qMax(1, workerCount); ++i) {
        workers.emplace_back(QThread::create([this] { work(); }));
        workers.back()->start();
    }
}

CBuilderPipeline::~CBuilderPipeline()
{
    {
        QMutexLocker lock(&mutex);
        stopping = true;
        waiting.clear();
        workAvailable.wakeAll();
    }
    for (auto& worker : workers)
        worker->wait();
    chunkPool.waitForDone();
}

int CBuilderPipeline::defaultWorkerCount()
{
    return qMax(1, QThread::idealThreadCount());
}

bool CBuilderPipeline::hasRoom(qint64 charge) const
{
    QMutexLocker lock(&mutex);
    if (ordered.empty())
        return true;
    if (ordered.size() >= maxJobs)
        return false;
    // One job over the budget at a time, beside at most half the budget of others.
    if (charge > budget)
        return !oversizedRunning && bytesInFlight + budget / 2 <= budget;
    return bytesInFlight + charge <= budget;
}

void CBuilderPipeline::submitFolder(const QString& path, const EntryTimes& times)
{
    auto slot = std::make_shared<Slot>();
    slot->job = std::make_shared<BuilderJob>();
    slot->job->path = path;
    slot->job->isDir = true;
    slot->job->times = times;
    slot->done = true;
    QMutexLocker lock(&mutex);
    ordered.push_back(slot);
}

void CBuilderPipeline::submitFile(const QString& path, qint64 plannedSize, const QVector<DeltaBase>& deltaBases)
{
    auto slot = std::make_shared<Slot>();
    slot->job = std::make_shared<BuilderJob>();
    slot->job->path = path;
    slot->job->plannedSize = plannedSize;
    slot->job->deltaBases = deltaBases;
    const qint64 charge = chargeFor(plannedSize, deltaBases);
    // A job over the budget, charged in full, would keep every other worker idle until it is done.
    // Charged half the budget, smaller files go on beside it; only one such job runs at a time.
    slot->oversized = charge > budget;
    slot->charge = slot->oversized ? budget / 2 : charge;
    QMutexLocker lock(&mutex);
    oversizedRunning = oversizedRunning || slot->oversized;
    ordered.push_back(slot);
    waiting.push_back(slot);
    bytesInFlight += slot->charge;
    workAvailable.wakeOne();
}

qint64 CBuilderPipeline::chargeFor(qint64 plannedSize, const QVector<DeltaBase>& deltaBases) const
{
    qint64 largest = 0;
    for (const DeltaBase& base : deltaBases)
        largest = qMax(largest, base.size);
    // The body and its payload; the largest earlier body and its payload as it is read; zstd's
    // match tables for a body of about that size, and beside them (made at the same time) a
    // suffix-array delta's suffix arrays and streams, then an x86-64 delta's. The tables are
    // charged once: twice, every file over a few megabytes with an earlier body was a job over the
    // budget, and such jobs run one at a time.
    const qint64 deltas = largest > 0 ? 2 * largest + deltaWorkingMemory(largest, largest)
                                            + x86DeltaWorkingMemory(largest, largest, threads)
                                      : 0;
    return 2 * plannedSize + deltas;
}

bool CBuilderPipeline::isEmpty() const
{
    QMutexLocker lock(&mutex);
    return ordered.empty();
}

BuilderJob CBuilderPipeline::takeNext()
{
    QMutexLocker lock(&mutex);
    const std::shared_ptr<Slot> slot = ordered.front();
    while (!slot->done)
        jobFinished.wait(&mutex);
    ordered.pop_front();
    bytesInFlight -= slot->charge;
    workAvailable.wakeAll();
    return std::move(*slot->job);
}

void CBuilderPipeline::work()
{
    for (;;) {
        std::shared_ptr<Slot> slot;
        {
            QMutexLocker lock(&mutex);
            while (waiting.empty() && !canStartEarly() && !stopping)
                workAvailable.wait(&mutex);
            if (stopping)
                return;
            if (canStartEarly()) {
                const CPreviousReleases::Candidate candidate = early.front();
                early.pop_front();
                const qint64 charge = qMin(chargeFor(candidate.size, candidate.bases), budget / 2);
                oversizedRunning = oversizedRunning || charge == budget / 2;
                bytesInFlight += charge;
                ++earlyRunning;
                // By the file itself, so that the walk's job under another name (a link) waits too.
                const QString file = QFileInfo(candidate.path).canonicalFilePath();
                earlyFiles.insert(file);
                // The largest files most likely set the build's time, and now run side by side:
                // their earlier bodies are read while they are read themselves (a body one turns
                // out to have already is read for nothing).
                const OldBodies when = OldBodies::WhileReading;
                lock.unlock();
                runEarly(candidate, file, charge, when);
                continue;
            }
            slot = takeWaiting();
            // Its own job is on its way: nothing to start early for it any more.
            const QString path = slot->job->path;
            early.erase(std::remove_if(early.begin(), early.end(),
                                       [&](const CPreviousReleases::Candidate& c) { return c.path == path; }),
                        early.end());
        }
        // A large body is read once at a time: its walk's job waits for the one started early.
        if (slot->job->plannedSize > payloadFirstSize)
            waitForEarly(slot->job->path);
        // Only this worker touches the job until it is marked done.
        process(*slot->job, OldBodies::AfterHash, [&] { lowerCharge(slot->charge, slot->oversized, 2 * slot->job->size); });
        QMutexLocker lock(&mutex);
        const qint64 kept = slot->job->payload.size();
        bytesInFlight += kept - slot->charge;
        slot->charge = kept;
        if (slot->oversized)
            oversizedRunning = false;
        workAvailable.wakeAll();
        slot->done = true;
        jobFinished.wakeAll();
    }
}

void CBuilderPipeline::startEarly(const QVector<CPreviousReleases::Candidate>& candidates)
{
    QMutexLocker lock(&mutex);
    early.insert(early.end(), candidates.cbegin(), candidates.cend());
    workAvailable.wakeAll();
}

// Under the mutex. Half the workers at most, so that the walk's own jobs keep going.
bool CBuilderPipeline::canStartEarly() const
{
    if (early.empty() || 2 * (earlyRunning + 1) > qMax(2, threads))
        return false;
    const qint64 charge = chargeFor(early.front().size, early.front().bases);
    if (charge >= budget / 2)
        return !oversizedRunning && bytesInFlight + budget / 2 <= budget;
    return bytesInFlight + charge <= budget;
}

// Like the walk's job for the file, but its result is dropped: what counts is the payload and the
// delta files it leaves, which that job then takes as written by another. A file it cannot read
// is left to that job, which reports it.
void CBuilderPipeline::runEarly(const CPreviousReleases::Candidate& candidate, const QString& file, qint64 charge,
                                OldBodies when)
{
    BuilderJob job;
    job.path = candidate.path;
    job.plannedSize = candidate.size;
    job.deltaBases = candidate.bases;
    bool oversized = charge == budget / 2;
    process(job, when, [&] { lowerCharge(charge, oversized, 2 * job.size); });
    QMutexLocker lock(&mutex);
    bytesInFlight -= charge;
    if (oversized)
        oversizedRunning = false;
    --earlyRunning;
    earlyFiles.remove(file);
    workAvailable.wakeAll();
    earlyFinished.wakeAll();
}

// A job whose deltas another job makes holds only its body and its payload from then on: charged
// for the deltas, a library's walk's job under a second name (or the one started early) held back
// the next large file's.
void CBuilderPipeline::lowerCharge(qint64& charge, bool& oversized, qint64 to)
{
    QMutexLocker lock(&mutex);
    if (to >= charge)
        return;
    bytesInFlight -= charge - to;
    charge = to;
    if (oversized)
        oversizedRunning = false;
    oversized = false;
    workAvailable.wakeAll();
}

void CBuilderPipeline::waitForEarly(const QString& path)
{
    const QString file = QFileInfo(path).canonicalFilePath();
    QMutexLocker lock(&mutex);
    while (earlyFiles.contains(file))
        earlyFinished.wait(&mutex);
}

// The largest file with earlier bodies first: its deltas take longest, and started last it would
// leave the other workers idle at the end. Every other file in walk order.
std::shared_ptr<CBuilderPipeline::Slot> CBuilderPipeline::takeWaiting()
{
    auto chosen = waiting.begin();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        if (deltaWork(**it) > deltaWork(**chosen))
            chosen = it;
    }
    const std::shared_ptr<Slot> slot = *chosen;
    waiting.erase(chosen);
    return slot;
}

qint64 CBuilderPipeline::deltaWork(const Slot& slot)
{
    return slot.job->deltaBases.isEmpty() ? -1 : slot.job->plannedSize;
}

void CBuilderPipeline::process(BuilderJob& job, OldBodies when, const std::function<void()>& noDeltasOfItsOwn)
{
    // A large body's payload is written and let go before its earlier bodies are read: the body,
    // its payload and an earlier body at once would hold three times its size.
    const bool payloadFirst = job.plannedSize > payloadFirstSize;
    if (payloadFirst)
        when = OldBodies::AfterHash;
    std::vector<OldBody> ahead(when == OldBodies::WhileReading ? size_t(job.deltaBases.size()) : 0);
    std::thread reader;
    if (!ahead.empty()) {
        reader = std::thread([&] {
            for (size_t i = 0; i < ahead.size(); ++i)
                ahead[i].usable = readOldBody(job.deltaBases[int(i)], &ahead[i].body);
        });
    }
    const auto joinReader = qScopeGuard([&] {
        if (reader.joinable())
            reader.join();
    });
    job.failurePath = job.path;
    QFile file(job.path);
    if (!file.open(QIODevice::ReadOnly)) {
        job.failed = true;
        job.failureText = PackageTexts::tr("Fehler beim Öffnen der Datei:");
        job.failureDetail = file.errorString();
        return;
    }
    if (file.size() > maxPayloadBodySize()) {
        job.failed = true;
        job.failureText = PackageTexts::tr("Die Datei ist zu groß für eine Updatedatei:");
        job.failureDetail = PackageTexts::tr("%1 Bytes, höchstens %2 Bytes")
                                .arg(file.size()).arg(maxPayloadBodySize());
        return;
    }
    const QByteArray body = file.readAll();
    if (file.error() != QFileDevice::NoError || (!file.isSequential() && body.size() != file.size())) {
        job.failed = true;
        job.failureText = PackageTexts::tr("Fehler beim Lesen der Datei:");
        job.failureDetail = file.errorString();
        return;
    }
    file.close();
    // Times after reading, as the reading itself may move the last read time.
    job.times = entryTimes(job.path);
    job.hash = sha256Hex(body);
    job.size = body.size();
    if (job.deltaBases.isEmpty()) {
        storePayload(job, body);
        return;
    }
    // The deltas this job makes are claimed first, so that both kinds are made while the payload
    // is compressed; the payload's size then decides which of them are kept.
    std::vector<OwnDelta> own = claimDeltas(job);
    if (own.empty())
        noDeltasOfItsOwn();
    if (payloadFirst)
        storePayload(job, body);
    if (reader.joinable())
        reader.join();
    loadOldBodies(job, own, ahead);
    std::thread suffixWorker([&] { makeSuffixDeltas(body, own); });
    std::thread zstdWorker([&] { makeZstdDeltas(body, own); });
    if (!payloadFirst)
        storePayload(job, body);
    zstdWorker.join();
    suffixWorker.join();
    writeDeltas(job, own);
}

std::vector<CBuilderPipeline::OwnDelta> CBuilderPipeline::claimDeltas(const BuilderJob& job)
{
    std::vector<OwnDelta> own;
    QMutexLocker lock(&mutex);
    for (const DeltaBase& base : job.deltaBases) {
        const QString name = deltaPayloadName(job.hash, base.hash);
        if (base.hash == job.hash || deltasClaimed.contains(name))
            continue;
        deltasClaimed.insert(name);
        own.emplace_back();
        own.back().base = base;
        own.back().name = name;
    }
    return own;
}

// An old payload that cannot be used just gives no delta.
bool CBuilderPipeline::readOldBody(const DeltaBase& base, QByteArray* body)
{
    QFile file(base.payloadPath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(kvBuilder) << "no delta from" << base.payloadPath << file.errorString();
        return false;
    }
    // Piece by piece: the whole payload beside the body it unpacks to would hold it twice.
    StreamingInflater inflater(base.size);
    QByteArray piece(payloadChunkSize, Qt::Uninitialized);
    for (;;) {
        const qint64 read = file.read(piece.data(), piece.size());
        if (read <= 0)
            break;
        inflater.feed(piece.constData(), read);
    }
    *body = inflater.finish();
    if (sha256Hex(*body) != base.hash) {
        qCDebug(kvBuilder) << "no delta from" << base.payloadPath << "its body does not have its hash";
        body->clear();
        return false;
    }
    return true;
}

// ahead: the bodies of the job's deltaBases, in their order, when they were read beforehand.
void CBuilderPipeline::loadOldBodies(BuilderJob& job, std::vector<OwnDelta>& own, std::vector<OldBody>& ahead)
{
    for (OwnDelta& delta : own) {
        if (listExistingDeltas(job, delta.base, nullptr))
            continue;
        const auto found = std::find_if(job.deltaBases.cbegin(), job.deltaBases.cend(),
                                        [&](const DeltaBase& base) { return base.hash == delta.base.hash; });
        const size_t index = size_t(found - job.deltaBases.cbegin());
        if (index < ahead.size()) {
            delta.usable = ahead[index].usable;
            delta.oldBody = std::move(ahead[index].body);
        } else {
            delta.usable = readOldBody(delta.base, &delta.oldBody);
        }
    }
}

namespace {
bool suffixDeltaAttempted(const QByteArray& body, const QByteArray& oldBody)
{
    return looksLikeNativeCode(body) && looksLikeNativeCode(oldBody);
}
}

// Only for native code, where it pays for its suffix sort; for x86-64 images the x86-64 delta
// from the same match.
void CBuilderPipeline::makeSuffixDeltas(const QByteArray& body, std::vector<OwnDelta>& own)
{
    if (!looksLikeNativeCode(body))
        return;
    const bool x86Image = looksLikeX86Image(body);
    for (OwnDelta& delta : own) {
        if (!delta.usable || !suffixDeltaAttempted(body, delta.oldBody))
            continue;
        QString error;
        // On the pool that compresses payloads: beside it, not on threads of their own, which would
        // leave the zstd delta (one thread, and what the build waits for) a fraction of a core.
        SuffixMatch plain;
        if (!matchForSuffixDelta(delta.oldBody, body, &plain, &error, threads, &chunkPool)) {
            qCDebug(kvBuilder) << "no suffix-array delta from" << delta.base.payloadPath << error;
            continue;
        }
        // The x86-64 delta is made from the same match while the suffix-array delta's streams are
        // compressed: one after the other they took twice as long (python3.11: 0.25 s and 0.3 s).
        std::thread x86Worker;
        QString x86Error;
        const bool x86Pair = x86Image && looksLikeX86Image(delta.oldBody);
        if (x86Pair) {
            x86Worker = std::thread([&] {
                delta.x86Made = makeX86Delta(delta.oldBody, body, plain, &delta.x86Delta, &x86Error, threads, &chunkPool);
            });
        }
        delta.suffixMade = packSuffixMatch(delta.oldBody.size(), body.size(), plain, threads, &delta.suffixDelta, &error);
        if (x86Worker.joinable())
            x86Worker.join();
        if (!delta.suffixMade) {
            // An x86-64 delta only beside a suffix-array delta, as when it was made after it.
            delta.x86Made = false;
            qCDebug(kvBuilder) << "no suffix-array delta from" << delta.base.payloadPath << error;
        } else if (x86Pair && !delta.x86Made) {
            qCDebug(kvBuilder) << "no x86-64 delta from" << delta.base.payloadPath << x86Error;
        }
    }
}

void CBuilderPipeline::makeZstdDeltas(const QByteArray& body, std::vector<OwnDelta>& own) const
{
    for (OwnDelta& delta : own) {
        if (!delta.usable)
            continue;
        QString error;
        // Native code has its own deltas beside this one, which updaters that know them take.
        const ZstdDeltaRole role = suffixDeltaAttempted(body, delta.oldBody) ? ZstdDeltaRole::BesideNativeDeltas
                                                                             : ZstdDeltaRole::Only;
        delta.zstdMade = makeDelta(delta.oldBody, body, &delta.zstdDelta, &error, threads, role);
        if (!delta.zstdMade)
            qCDebug(kvBuilder) << "no delta from" << delta.base.payloadPath << error;
    }
}

void CBuilderPipeline::storePayload(BuilderJob& job, const QByteArray& body)
{
    const QString payloadPath = folder + payloadFileName(job.hash);
    {
        QMutexLocker lock(&mutex);
        if (claimed.contains(job.hash)) {
            job.payloadElsewhere = true;
            return;
        }
        if (!QFileInfo::exists(payloadPath)) {
            claimed.insert(job.hash);
            lock.unlock();
            writePayload(job, body);
            return;
        }
    }
    // Payload files are never rewritten, so reading it now gives what the writer would read.
    QFile existing(payloadPath);
    if (keepPayloads && existing.open(QIODevice::ReadOnly))
        job.payload = existing.readAll();
}

void CBuilderPipeline::writePayload(BuilderJob& job, const QByteArray& body)
{
    QByteArray payload;
    if (!compressPayload(body, &payload, &chunkPool)) {
        job.failed = true;
        job.failureText = PackageTexts::tr("Die Datei ist zu groß für eine Updatedatei:");
        job.failureDetail = PackageTexts::tr("%1 Bytes").arg(body.size());
        settleClaim(job.hash, false);
        return;
    }
    QString failureText;
    job.failurePath = folder + payloadFileName(job.hash);
    if (!writeWholeFile(job.failurePath, payload, &failureText, &job.failureDetail)) {
        job.failed = true;
        job.failureText = failureText;
        settleClaim(job.hash, false);
        return;
    }
    job.wrotePayload = true;
    if (keepPayloads)
        job.payload = payload;
    settleClaim(job.hash, true);
}

void CBuilderPipeline::writeDeltas(BuilderJob& job, std::vector<OwnDelta>& own)
{
    // The job writing this payload runs on another worker and waits for nothing, so waiting is safe.
    const bool payloadReady = !job.failed && (!job.payloadElsewhere || waitForPayload(job.hash));
    const qint64 payloadSize = QFileInfo(folder + payloadFileName(job.hash)).size();
    auto next = own.begin();
    for (const DeltaBase& base : qAsConst(job.deltaBases)) {
        if (base.hash == job.hash)
            continue;
        if (next != own.end() && next->base.hash == base.hash) {
            OwnDelta& delta = *next++;
            const int listed = job.deltas.size();
            const bool ok = payloadReady && !job.failed && writeDeltaFiles(job, delta, payloadSize);
            settleDelta(delta.name, !ok ? DeltaOutcome::Failed
                                        : job.deltas.size() > listed ? DeltaOutcome::Written : DeltaOutcome::NotWritten);
        } else if (payloadReady && !job.failed) {
            takeOthersDelta(job, base);
        }
    }
}

// Another job (one started early) makes these deltas: its result is this job's.
void CBuilderPipeline::takeOthersDelta(BuilderJob& job, const DeltaBase& base)
{
    const QString name = deltaPayloadName(job.hash, base.hash);
    QMutexLocker lock(&mutex);
    while (deltasClaimed.contains(name) && !deltasSettled.contains(name))
        payloadSettled.wait(&mutex);
    if (deltasWritten.contains(name))
        listExistingDeltas(job, base, &job.deltas);
}

// Named by both bodies and made deterministically: an existing file is what would be written.
bool CBuilderPipeline::listExistingDeltas(const BuilderJob& job, const DeltaBase& base,
                                          QVector<DeltaPayload>* deltas) const
{
    const QFileInfo zstdDelta(folder + deltaPayloadName(job.hash, base.hash));
    const QFileInfo suffixDelta(folder + suffixDeltaName(job.hash, base.hash));
    const QFileInfo x86Delta(folder + x86DeltaName(job.hash, base.hash));
    if (deltas && zstdDelta.exists())
        deltas->append(DeltaPayload{base.hash, zstdDelta.size(), QString()});
    if (deltas && suffixDelta.exists())
        deltas->append(DeltaPayload{base.hash, suffixDelta.size(), QString::fromLatin1(suffixDeltaMethod)});
    if (deltas && x86Delta.exists())
        deltas->append(DeltaPayload{base.hash, x86Delta.size(), QString::fromLatin1(x86DeltaMethod)});
    return zstdDelta.exists() || suffixDelta.exists() || x86Delta.exists();
}

// The zstd delta, and for native code the suffix-array delta made beside it and for x86-64 images
// the x86-64 delta; each is written when it is under half the full payload, the suffix-array one
// only when it is smaller than the zstd one too, the x86-64 one only when it is smaller than both.
// The zstd delta stays for updaters that know only "deltas", the suffix-array one for those that
// know no x86-64 deltas. false only when a delta file cannot be written.
bool CBuilderPipeline::writeDeltaFiles(BuilderJob& job, const OwnDelta& own, qint64 payloadSize)
{
    if (listExistingDeltas(job, own.base, &job.deltas) || !own.usable)
        return true;
    // A delta near the full payload's size saves too little to be worth a second file.
    const bool zstdWorth = own.zstdMade && 2 * qint64(own.zstdDelta.size()) < payloadSize;
    const bool suffixWorth = own.suffixMade && 2 * qint64(own.suffixDelta.size()) < payloadSize
                          && (!zstdWorth || own.suffixDelta.size() < own.zstdDelta.size());
    const bool x86Worth = own.x86Made && 2 * qint64(own.x86Delta.size()) < payloadSize
                       && (!zstdWorth || own.x86Delta.size() < own.zstdDelta.size())
                       && (!suffixWorth || own.x86Delta.size() < own.suffixDelta.size());
    if (zstdWorth) {
        if (!writeDeltaFile(job, folder + deltaPayloadName(job.hash, own.base.hash), own.zstdDelta))
            return false;
        job.deltas.append(DeltaPayload{own.base.hash, own.zstdDelta.size(), QString()});
    }
    if (suffixWorth) {
        if (!writeDeltaFile(job, folder + suffixDeltaName(job.hash, own.base.hash), own.suffixDelta))
            return false;
        job.deltas.append(DeltaPayload{own.base.hash, own.suffixDelta.size(), QString::fromLatin1(suffixDeltaMethod)});
    }
    if (x86Worth) {
        if (!writeDeltaFile(job, folder + x86DeltaName(job.hash, own.base.hash), own.x86Delta))
            return false;
        job.deltas.append(DeltaPayload{own.base.hash, own.x86Delta.size(), QString::fromLatin1(x86DeltaMethod)});
    }
    return true;
}

bool CBuilderPipeline::writeDeltaFile(BuilderJob& job, const QString& path, const QByteArray& delta)
{
    QString failureText;
    if (writeWholeFile(path, delta, &failureText, &job.failureDetail))
        return true;
    job.failed = true;
    job.failureText = failureText;
    job.failurePath = path;
    return false;
}

// A delta that could not be written is given up: the next job that needs it tries again and
// reports the failure.
void CBuilderPipeline::settleDelta(const QString& name, DeltaOutcome outcome)
{
    QMutexLocker lock(&mutex);
    if (outcome == DeltaOutcome::Failed) {
        deltasClaimed.remove(name);
    } else {
        deltasSettled.insert(name);
        if (outcome == DeltaOutcome::Written)
            deltasWritten.insert(name);
    }
    payloadSettled.wakeAll();
}

void CBuilderPipeline::settleClaim(const QString& hash, bool written)
{
    QMutexLocker lock(&mutex);
    settled.insert(hash);
    if (!written)
        failedPayloads.insert(hash);
    payloadSettled.wakeAll();
}

bool CBuilderPipeline::waitForPayload(const QString& hash)
{
    QMutexLocker lock(&mutex);
    while (!settled.contains(hash))
        payloadSettled.wait(&mutex);
    return !failedPayloads.contains(hash);
}

bool writeWholeFile(const QString& path, const QByteArray& bytes, QString* failureText, QString* detail)
{
    // Written under a temporary name and renamed into place, so a file of this name is always complete.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *failureText = PackageTexts::tr("Fehler beim Öffnen der Datei:");
        *detail = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        *failureText = PackageTexts::tr("Fehler beim Schreiben der Datei:");
        *detail = file.errorString();
        return false;
    }
    return true;
}
