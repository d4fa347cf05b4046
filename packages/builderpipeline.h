#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <deque>
#include <memory>
#include <vector>

// The timestamps a catalogue entry records.
struct EntryTimes {
    QDateTime created;
    QDateTime modified;
    QDateTime accessed;
};
EntryTimes entryTimes(const QString& path);

// One visited entry on its way through the pipeline. A file is read, hashed and, when its
// payload does not exist yet, compressed by a worker; the results are handed out in submission order.
struct BuilderJob {
    QString path;
    bool isDir = false;
    qint64 plannedSize = 0;      // size seen by the walk; counts against the byte budget

    bool failed = false;         // failureText + path + failureDetail is the report
    QString failureText;
    QString failureDetail;
    QString hash;
    qint64 size = 0;
    QByteArray payload;          // compressed body; empty when the payload file existed
    EntryTimes times;
};

// Hashes and compresses files on a pool of worker threads while the caller walks and commits in
// order. Memory stays bounded: at most a few jobs per worker and a byte budget are in flight
// (a single job larger than the budget runs alone).
class CBuilderPipeline
{
public:
    CBuilderPipeline(const QString& payloadFolder, int workerCount, qint64 byteBudget);
    ~CBuilderPipeline();
    CBuilderPipeline(const CBuilderPipeline&) = delete;
    CBuilderPipeline& operator=(const CBuilderPipeline&) = delete;

    static int defaultWorkerCount();

    // Whether a job of this size may be submitted now; otherwise take the next result first.
    bool hasRoom(qint64 size) const;
    void submitFolder(const QString& path, const EntryTimes& times);
    void submitFile(const QString& path, qint64 plannedSize);
    bool isEmpty() const;
    // The oldest job, waiting for its worker when needed. Only when !isEmpty().
    BuilderJob takeNext();

private:
    using JobPointer = std::shared_ptr<BuilderJob>;
    struct Slot {
        JobPointer job;
        bool done = false;
    };

    void work();
    void process(BuilderJob& job) const;

    const QString folder;
    const qint64 budget;
    const size_t maxJobs;
    mutable QMutex mutex;
    QWaitCondition workAvailable;
    QWaitCondition jobFinished;
    std::deque<std::shared_ptr<Slot>> ordered;   // every submitted job, oldest first
    std::deque<std::shared_ptr<Slot>> waiting;   // file jobs no worker has taken yet
    qint64 bytesInFlight = 0;
    bool stopping = false;
    std::vector<std::unique_ptr<QThread>> workers;
};
