#pragma once
#include "builder/previousrelease.h"
#include "packages/cataloguemodel.h"

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QSet>
#include <QThreadPool>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// Writes a whole file under a temporary name and renames it into place, so a file of this name is
// always complete. On failure sets the report's text ("Fehler beim Öffnen/Schreiben der Datei:")
// and the system's error text.
bool writeWholeFile(const QString& path, const QByteArray& bytes, QString* failureText, QString* detail);

// The timestamps a catalogue entry records.
using EntryTimes = CatalogueTimes;
EntryTimes entryTimes(const QString& path);

// A delta payload in the payload folder: "<new sha>.from.<old sha>.bin" (zstd's patch-from mode,
// no method) or "<new sha>.<method>.<old sha>.bin".
using DeltaPayload = CatalogueDelta;

// One visited entry on its way through the pipeline. A file is read and hashed by a worker, and
// when its payload file does not exist yet, compressed and written; the results are handed out in
// submission order. Payload files of later entries may thus exist when an earlier entry fails:
// they are complete and valid by their names.
struct BuilderJob {
    QString path;
    bool isDir = false;
    qint64 plannedSize = 0;      // size seen by the walk; counts against the byte budget

    bool failed = false;         // failureText + failurePath + failureDetail is the report
    QString failureText;
    QString failurePath;
    QString failureDetail;
    QString hash;
    qint64 size = 0;
    bool wrotePayload = false;   // this job created the payload file
    bool payloadElsewhere = false; // another job with the same body writes the payload file
    QByteArray payload;          // the payload bytes for the archive, when one is written; else null
    EntryTimes times;
    QVector<DeltaBase> deltaBases;   // earlier bodies of this target path to describe the body against
    QVector<DeltaPayload> deltas;    // the delta payloads this body has, in the order of deltaBases
};

// Hashes and compresses files on a pool of worker threads while the caller walks and commits in
// order. Memory stays bounded: a limited number of jobs per worker and a byte budget are in flight
// (a single job larger than the budget counts as half of it, so that smaller files go on beside it;
// one such job at a time). A job is charged twice its file size while a worker holds body
// and compressed body, then the size of what it keeps until it is taken. Of the jobs waiting for a
// worker, the largest with earlier bodies goes first: its deltas take longest.
class CBuilderPipeline
{
public:
    // keepPayloads: the payload bytes (new or existing) are handed out too, for the archive.
    CBuilderPipeline(const QString& payloadFolder, bool keepPayloads, int workerCount, qint64 byteBudget);
    ~CBuilderPipeline();
    CBuilderPipeline(const CBuilderPipeline&) = delete;
    CBuilderPipeline& operator=(const CBuilderPipeline&) = delete;

    static int defaultWorkerCount();

    // Whether a job of this charge (chargeFor) may be submitted now; otherwise take the next result first.
    bool hasRoom(qint64 charge) const;
    void submitFolder(const QString& path, const EntryTimes& times);
    // With deltaBases, the worker also writes a delta payload against each earlier body that is
    // under half the size of the full payload. Such a job is charged for the largest earlier body
    // too (its payload and its body) and the deltas' working memory.
    void submitFile(const QString& path, qint64 plannedSize, const QVector<DeltaBase>& deltaBases = {});
    qint64 chargeFor(qint64 plannedSize, const QVector<DeltaBase>& deltaBases) const;
    // Files whose deltas take longest, largest first: workers start them before anything the walk
    // submits (at most half of the workers at a time, within the budget), writing their payloads
    // and deltas; the walk's own job for such a file then finds them written or being written.
    void startEarly(const QVector<CPreviousReleases::Candidate>& candidates);
    bool isEmpty() const;
    // The oldest job, waiting for its worker when needed. Only when !isEmpty().
    BuilderJob takeNext();
    // For a job whose payload another job writes: waits until that is done; false when it failed.
    bool waitForPayload(const QString& hash);

private:
    using JobPointer = std::shared_ptr<BuilderJob>;
    struct Slot {
        JobPointer job;
        bool done = false;
        bool oversized = false;   // charged less than it holds, see submitFile
        qint64 charge = 0;
    };

    // When a job reads the earlier bodies it describes its body against: once its own is read and
    // hashed (and the deltas are claimed), or on a thread of their own while it is read.
    enum class OldBodies { AfterHash, WhileReading };
    struct OldBody {
        bool usable = false;
        QByteArray body;
    };

    void work();
    bool canStartEarly() const;
    void runEarly(const CPreviousReleases::Candidate& candidate, const QString& file, qint64 charge, OldBodies when);
    void waitForEarly(const QString& path);
    std::shared_ptr<Slot> takeWaiting();
    static qint64 deltaWork(const Slot& slot);
    void process(BuilderJob& job, OldBodies when, const std::function<void()>& noDeltasOfItsOwn);
    void lowerCharge(qint64& charge, bool& oversized, qint64 to);
    void storePayload(BuilderJob& job, const QByteArray& body);
    void writePayload(BuilderJob& job, const QByteArray& body);
    // A delta this job claimed and makes, with the old body and the deltas made for it.
    struct OwnDelta {
        DeltaBase base;
        QString name;          // the zstd delta's name, which stands for the pair
        QByteArray oldBody;
        bool usable = false;   // oldBody is the base's body
        bool zstdMade = false;
        QByteArray zstdDelta;
        bool suffixMade = false;
        QByteArray suffixDelta;
        bool x86Made = false;
        QByteArray x86Delta;
    };
    std::vector<OwnDelta> claimDeltas(const BuilderJob& job);
    static bool readOldBody(const DeltaBase& base, QByteArray* body);
    void loadOldBodies(BuilderJob& job, std::vector<OwnDelta>& own, std::vector<OldBody>& ahead);
    void makeZstdDeltas(const QByteArray& body, std::vector<OwnDelta>& own) const;
    void makeSuffixDeltas(const QByteArray& body, std::vector<OwnDelta>& own);
    void writeDeltas(BuilderJob& job, std::vector<OwnDelta>& own);
    void takeOthersDelta(BuilderJob& job, const DeltaBase& base);
    bool writeDeltaFiles(BuilderJob& job, const OwnDelta& own, qint64 payloadSize);
    bool listExistingDeltas(const BuilderJob& job, const DeltaBase& base, QVector<DeltaPayload>* deltas) const;
    bool writeDeltaFile(BuilderJob& job, const QString& path, const QByteArray& delta);
    void settleClaim(const QString& hash, bool written);
    enum class DeltaOutcome { Written, NotWritten, Failed };
    void settleDelta(const QString& name, DeltaOutcome outcome);

    const QString folder;
    const bool keepPayloads;
    const qint64 budget;
    const size_t maxJobs;
    const int threads;           // zstd's worker threads for one delta
    mutable QMutex mutex;
    QWaitCondition workAvailable;
    QWaitCondition jobFinished;
    std::deque<std::shared_ptr<Slot>> ordered;   // every submitted job, oldest first
    std::deque<std::shared_ptr<Slot>> waiting;   // file jobs no worker has taken yet
    qint64 bytesInFlight = 0;
    bool oversizedRunning = false;
    std::deque<CPreviousReleases::Candidate> early;   // not started yet, largest first
    int earlyRunning = 0;
    QSet<QString> earlyFiles;      // of the files started early, the ones still running (canonical paths)
    QWaitCondition earlyFinished;
    QSet<QString> deltasClaimed;   // delta files some job makes in this run
    QSet<QString> deltasSettled;   // of those, the ones written or not worth writing
    QSet<QString> deltasWritten;
    QWaitCondition payloadSettled;
    QSet<QString> claimed;       // payloads some job compresses and writes in this run
    QSet<QString> settled;       // claimed payloads that are written, or failed (in failedPayloads)
    QSet<QString> failedPayloads;
    QThreadPool chunkPool;       // compresses chunks of large bodies
    bool stopping = false;
    std::vector<std::unique_ptr<QThread>> workers;
};
