#include "builderpipeline.h"

#include "buildercompressor.h"
#include "sha256.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

EntryTimes entryTimes(const QString& path)
{
    const QFileInfo info(path);
    return {info.birthTime(), info.lastModified(), info.lastRead()};
}

CBuilderPipeline::CBuilderPipeline(const QString& payloadFolder, int workerCount, qint64 byteBudget)
    : folder(payloadFolder), budget(byteBudget), maxJobs(size_t(qMax(1, workerCount)) * 4)
{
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
}

int CBuilderPipeline::defaultWorkerCount()
{
    return qMax(1, QThread::idealThreadCount());
}

bool CBuilderPipeline::hasRoom(qint64 size) const
{
    QMutexLocker lock(&mutex);
    if (ordered.empty())
        return true;
    return ordered.size() < maxJobs && bytesInFlight + size <= budget;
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

void CBuilderPipeline::submitFile(const QString& path, qint64 plannedSize)
{
    auto slot = std::make_shared<Slot>();
    slot->job = std::make_shared<BuilderJob>();
    slot->job->path = path;
    slot->job->plannedSize = plannedSize;
    QMutexLocker lock(&mutex);
    ordered.push_back(slot);
    waiting.push_back(slot);
    bytesInFlight += plannedSize;
    workAvailable.wakeOne();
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
    bytesInFlight -= slot->job->plannedSize;
    return std::move(*slot->job);
}

void CBuilderPipeline::work()
{
    for (;;) {
        std::shared_ptr<Slot> slot;
        {
            QMutexLocker lock(&mutex);
            while (waiting.empty() && !stopping)
                workAvailable.wait(&mutex);
            if (stopping)
                return;
            slot = waiting.front();
            waiting.pop_front();
        }
        // Only this worker touches the job until it is marked done.
        process(*slot->job);
        QMutexLocker lock(&mutex);
        slot->done = true;
        jobFinished.wakeAll();
    }
}

void CBuilderPipeline::process(BuilderJob& job) const
{
    QFile file(job.path);
    if (!file.open(QIODevice::ReadOnly)) {
        job.failed = true;
        job.failureText = QCoreApplication::translate("CPackageBuilder", "Fehler beim Öffnen der Datei:");
        job.failureDetail = file.errorString();
        return;
    }
    if (file.size() > maxPayloadBodySize()) {
        job.failed = true;
        job.failureText = QCoreApplication::translate("CPackageBuilder", "Die Datei ist zu groß für eine Updatedatei:");
        job.failureDetail = QCoreApplication::translate("CPackageBuilder", "%1 Bytes, höchstens %2 Bytes")
                                .arg(file.size()).arg(maxPayloadBodySize());
        return;
    }
    const QByteArray body = file.readAll();
    if (file.error() != QFileDevice::NoError || (!file.isSequential() && body.size() != file.size())) {
        job.failed = true;
        job.failureText = QCoreApplication::translate("CPackageBuilder", "Fehler beim Lesen der Datei:");
        job.failureDetail = file.errorString();
        return;
    }
    file.close();
    // Times after reading, as the reading itself may move the last read time.
    job.times = entryTimes(job.path);
    job.hash = sha256Hex(body);
    job.size = body.size();
    if (QFileInfo::exists(folder + job.hash + QLatin1String(".bin")))
        return;
    if (!compressPayload(body, &job.payload)) {
        job.failed = true;
        job.failureText = QCoreApplication::translate("CPackageBuilder", "Die Datei ist zu groß für eine Updatedatei:");
        job.failureDetail = QCoreApplication::translate("CPackageBuilder", "%1 Bytes").arg(body.size());
    }
}
