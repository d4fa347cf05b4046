#pragma once
#include "packages/cataloguemodel.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QVector>
#include <QWaitCondition>

#include <atomic>
#include <functional>

class StagedFileMap;

// Hashes the installed files of one component ahead of the search's walk on a pool of threads,
// and hands the results out in the walk's order, so that what the search logs, asks and stages
// stays the same. At most `files` files and `bytes` bytes (a larger single file alone) are hashed
// or waiting ahead of the walk; each file is read sequentially in fixed chunks, so memory does not
// grow with the file size. Files are read as the walk reads them (sha256HexOfFile): whatever is no
// regular file by the time it is opened is refused, never waited for. With one usable core nothing
// runs ahead: each file is hashed when it is asked for, as without this class.
// The pool runs one long-lived worker per thread. The workers look at the files ahead (their
// sizes count against the limits) and take small files in batches, so that the walk's thread
// neither looks at a file twice nor wakes a thread per file: for files of a few KB that costs
// more than hashing them.
class HashAhead
{
public:
    struct Limits {
        int threads = 1;
        int files = 1;
        qint64 bytes = 0;
    };
    // One thread per usable core (at most 16), 64 files per thread, 256 MB ahead.
    static Limits defaultLimits();

    // Told on the pool's thread of each file hashed ahead, just before it is opened: what runs ahead
    // of the walk can be watched (and the file changed at that moment).
    using Opening = std::function<void(const QString& path)>;

    explicit HashAhead(const QStringList& paths, const Limits& limits = defaultLimits(), Opening opening = Opening());
    ~HashAhead();   // stops what is running ahead, within one chunk
    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;

    // The SHA-256 text of the file, as sha256HexOfFile gives it (false with the error text). Paths
    // are asked for in list order; the ones skipped are dropped. A path out of order or not in the
    // list is hashed on the spot. modifiedMSecs, when given, is the file's modification time as the
    // hashing's open found it (readRegularFileInPieces; unknownFileTime where not known).
    bool take(const QString& path, QString* hex, QString* errorText, qint64* modifiedMSecs = nullptr);

private:
    // What a worker's look at a file found, before it is counted in.
    struct Look {
        qint64 size = 0;
        bool regular = false;
    };
    struct Item {
        QString path;
        Look look;
        qint64 size = 0;      // counted against the bytes ahead (0 until then)
        bool looked = false;  // look holds what a worker found, not yet counted in
        bool started = false; // handed to the workers
        bool done = false;
        bool ok = false;
        qint64 modified = 0;
        QString hex;
        QString errorText;
    };
    void work();
    bool canLookAhead() const;
    void lookAhead(QMutexLocker& lock);
    void countIn();
    void hashBatch(QMutexLocker& lock);
    void passTo(int index);

    const Limits limits;
    const Opening opening;
    QVector<Item> items;
    int front = 0;       // the next item the walk will take
    int next = 0;        // the next item to count in
    int lookedUpTo = 0;  // the next item no worker has looked at
    int lookRound = 0;   // counts the rounds ended by an item that did not fit
    int queued = 0;      // started items from here on are not yet taken by a worker
    int waitingFor = -1; // the item the walk waits for
    int idleWorkers = 0;
    bool full = false;   // the item at `next` did not fit; looked at again once the walk moves on
    qint64 bytesAhead = 0;
    std::atomic<bool> stopping{false};
    QMutex mutex;
    QWaitCondition finished;   // the walk waits for its item
    QWaitCondition workToDo;   // idle workers wait for room ahead or items to hash
    QThreadPool pool;
};

// The full paths of the component's file entries whose installed files the search will compare:
// a valid target path, no folder, no record already marked needed.
QStringList installedFilesToHash(const QString& installationFolder, const QVector<CatalogueEntry>& entries,
                                 StagedFileMap& map, int componentIndex);

// The cores this process may run on (its affinity), at least 1.
int usableCoreCount();
