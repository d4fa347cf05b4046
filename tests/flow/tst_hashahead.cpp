// Installed files hashed ahead of the search's walk: the same results, in the walk's order, and
// never further ahead than the limits allow.
#include "flow/hashahead.h"
#include "flow/stagedfiles.h"
#include "core/sha256.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

Q_DECLARE_METATYPE(HashAhead::Limits)

namespace {
HashAhead::Limits limits(int threads, int files, qint64 bytes)
{
    HashAhead::Limits value;
    value.threads = threads;
    value.files = files;
    value.bytes = bytes;
    return value;
}

QString expectedHash(const QString& path)
{
    QString hex;
    sha256HexOfFile(path, &hex);
    return hex;
}

// The paths the pool opened, in the order it opened them; each one also counts up a semaphore.
struct Openings {
    QMutex mutex;
    QStringList paths;
    QSemaphore count;
    HashAhead::Opening hook()
    {
        return [this](const QString& path) {
            {
                QMutexLocker lock(&mutex);
                paths.append(path);
            }
            count.release();
        };
    }
    QStringList seen()
    {
        QMutexLocker lock(&mutex);
        return paths;
    }
};

// Gives a reader that waits for a writer at a FIFO one that comes and goes at once (it reads the
// end then), over and over until released: a test whose reader would wait for ever fails instead.
class FifoWriterUntilReleased
{
public:
    explicit FifoWriterUntilReleased(const QString& fifo)
        : worker([this, path = QFile::encodeName(fifo)] {
              while (!released.tryAcquire(1, 20000)) {
                  const int descriptor = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
                  if (descriptor >= 0)
                      ::close(descriptor);
              }
          })
    {
    }
    ~FifoWriterUntilReleased()
    {
        released.release();
        worker.join();
    }

private:
    QSemaphore released;
    std::thread worker;
};
}

class TestHashAhead : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void givesEachFilesHash_data();
    void givesEachFilesHash();
    void readsNoFurtherAheadThanAllowed_data();
    void readsNoFurtherAheadThanAllowed();
    void reportsWhatCannotBeRead();
    void startsTheFilesWithinTheLimitsAhead_data();
    void startsTheFilesWithinTheLimitsAhead();
    void refusesAFileSwappedForAFifo();
    void listsTheFilesTheSearchCompares();

private:
    QStringList makeFiles(int count, int size);

    std::unique_ptr<QTemporaryDir> dir;
};

void TestHashAhead::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

QStringList TestHashAhead::makeFiles(int count, int size)
{
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        paths.append(dir->filePath(QStringLiteral("file%1.bin").arg(i)));
        // Sizes around the chunk size and the empty file.
        writeFile(paths.last(), noise(i % 5 == 4 ? 0 : size + i * 4099, quint32(i + 1)));
    }
    return paths;
}

void TestHashAhead::givesEachFilesHash_data()
{
    QTest::addColumn<HashAhead::Limits>("limits");
    QTest::addColumn<QString>("order");   // "all", "every other", "backwards"
    QTest::newRow("one thread, nothing ahead") << limits(1, 1, 0) << "all";
    QTest::newRow("four threads, two files ahead") << limits(4, 2, 64 << 20) << "all";
    QTest::newRow("four threads, bytes for one file") << limits(4, 16, 1) << "all";
    QTest::newRow("eight threads, every file ahead") << limits(8, 64, 64 << 20) << "all";
    QTest::newRow("files skipped") << limits(4, 4, 64 << 20) << "every other";
    QTest::newRow("asked out of order") << limits(4, 4, 64 << 20) << "backwards";
}

void TestHashAhead::givesEachFilesHash()
{
    QFETCH(HashAhead::Limits, limits);
    QFETCH(QString, order);
    const QStringList paths = makeFiles(24, (1 << 20) - 3);
    QStringList asked = paths;
    if (order == QLatin1String("every other")) {
        for (int i = asked.size() - 1; i >= 0; i -= 2)
            asked.removeAt(i);
    } else if (order == QLatin1String("backwards")) {
        std::reverse(asked.begin(), asked.end());
    }
    HashAhead hashes(paths, limits);
    for (const QString& path : qAsConst(asked)) {
        QString hex;
        QString error;
        QVERIFY2(hashes.take(path, &hex, &error), qPrintable(error));
        QCOMPARE(hex, expectedHash(path));
    }
}

// A file beyond the limits is read only once the walk comes near it: changed meanwhile, its new
// content is what the walk gets. (Files within the limits may or may not have been read yet.)
void TestHashAhead::readsNoFurtherAheadThanAllowed_data()
{
    QTest::addColumn<HashAhead::Limits>("limits");
    QTest::newRow("two files ahead") << limits(4, 2, 1ll << 40);
    QTest::newRow("bytes for two files ahead") << limits(4, 64, 2 * 70000);
    QTest::newRow("one thread") << limits(1, 64, 1ll << 40);
}

void TestHashAhead::readsNoFurtherAheadThanAllowed()
{
    QFETCH(HashAhead::Limits, limits);
    QStringList paths;
    for (int i = 0; i < 8; ++i) {
        paths.append(dir->filePath(QStringLiteral("f%1").arg(i)));
        writeFile(paths.last(), noise(70000, quint32(i + 1)));
    }
    HashAhead hashes(paths, limits);
    QString hex;
    QString error;
    QVERIFY(hashes.take(paths.at(0), &hex, &error));
    // Taken: file 0; running or waiting ahead: at most files 1 and 2.
    QVERIFY(writeFile(paths.at(4), "changed after the walk started"));
    for (int i = 1; i <= 4; ++i)
        QVERIFY(hashes.take(paths.at(i), &hex, &error));
    QCOMPARE(hex, sha256Hex("changed after the walk started"));
}

void TestHashAhead::reportsWhatCannotBeRead()
{
    const QStringList files = makeFiles(3, 1000);
    const QString folder = dir->filePath(QStringLiteral("a folder"));
    QVERIFY(QDir().mkpath(folder));
    const QString missing = dir->filePath(QStringLiteral("missing"));
    const QStringList paths{files.at(0), folder, missing, files.at(1), files.at(2)};
    for (int threads : {1, 4}) {
        HashAhead hashes(paths, limits(threads, 8, 1 << 20));
        for (const QString& path : paths) {
            QString expected;
            QString expectedError;
            const bool readable = sha256HexOfFile(path, &expected, &expectedError);
            QString hex;
            QString error;
            QCOMPARE(hashes.take(path, &hex, &error), readable);
            QCOMPARE(hex, expected);
            QCOMPARE(error, expectedError);
        }
    }
}

// Before the walk asks for anything, the pool has opened exactly the files the limits let run
// ahead; on one thread it opens none and the walk reads each file itself.
void TestHashAhead::startsTheFilesWithinTheLimitsAhead_data()
{
    QTest::addColumn<HashAhead::Limits>("limits");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("ahead");
    QTest::newRow("three files ahead") << limits(4, 3, 1ll << 40) << 8 << 3;
    QTest::newRow("bytes for two files ahead") << limits(4, 64, 2 * 70000) << 8 << 2;
    QTest::newRow("a file larger than the bytes, alone") << limits(4, 64, 1) << 8 << 1;
    QTest::newRow("one thread") << limits(1, 64, 1ll << 40) << 8 << 0;
    // More files than one worker looks at or takes at once: several looks and batches, counted in
    // in order, still stop exactly at the limits.
    QTest::newRow("many files ahead") << limits(4, 150, 1ll << 40) << 200 << 150;
    QTest::newRow("bytes for many files ahead") << limits(4, 1000, 130 * 70000) << 200 << 130;
}

void TestHashAhead::startsTheFilesWithinTheLimitsAhead()
{
    QFETCH(HashAhead::Limits, limits);
    QFETCH(int, count);
    QFETCH(int, ahead);
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        paths.append(dir->filePath(QStringLiteral("f%1").arg(i, 3, 10, QLatin1Char('0'))));
        writeFile(paths.last(), noise(70000, quint32(i + 1)));
    }
    Openings openings;
    {
        HashAhead hashes(paths, limits, openings.hook());
        // Nothing asked for yet: only the pool can open them. The bound only turns a fault into
        // a failure; a correct run passes at once.
        QVERIFY(openings.count.tryAcquire(ahead, 60000));
        QStringList opened = openings.seen();
        std::sort(opened.begin(), opened.end());
        QCOMPARE(opened, paths.mid(0, ahead));
        for (const QString& path : qAsConst(paths)) {
            QString hex;
            QString error;
            QVERIFY2(hashes.take(path, &hex, &error), qPrintable(error));
            QCOMPARE(hex, expectedHash(path));
        }
    }
    if (ahead == 0)
        QCOMPARE(openings.seen(), QStringList());
}

// A file that the pool finds a FIFO when it opens it (put there after the look that started it)
// is refused as the walk refuses one, at once: nothing waits for a writer, and the files after it
// still come.
void TestHashAhead::refusesAFileSwappedForAFifo()
{
    const QStringList paths = makeFiles(4, 1000);
    const QString swapped = paths.at(1);
    Openings openings;
    const HashAhead::Opening record = openings.hook();
    FifoWriterUntilReleased writer(swapped);
    {
        HashAhead hashes(paths, limits(4, 4, 1 << 20), [&](const QString& path) {
            if (path == swapped) {
                QFile::remove(path);
                ::mkfifo(QFile::encodeName(path).constData(), 0600);
            }
            record(path);
        });
        for (const QString& path : paths) {
            QString hex;
            QString error;
            const bool ok = hashes.take(path, &hex, &error);
            if (path == swapped) {
                QVERIFY(!ok);
                QCOMPARE(error, QStringLiteral("Keine reguläre Datei."));
            } else {
                QVERIFY2(ok, qPrintable(error));
                QCOMPARE(hex, expectedHash(path));
            }
        }
    }
    QVERIFY(openings.seen().contains(swapped));
}

void TestHashAhead::listsTheFilesTheSearchCompares()
{
    const QString root = dir->path() + QLatin1Char('/');
    auto entry = [](const QString& path, bool isDir, const QString& sha) {
        CatalogueEntry listed;
        listed.targetPath = path;
        listed.kind = isDir ? EntryKind::Folder : EntryKind::File;
        listed.sha256 = sha;
        return listed;
    };
    const QVector<CatalogueEntry> entries{entry(QStringLiteral("bin"), true, QString()),
                             entry(QStringLiteral("bin/a.exe"), false, QStringLiteral("aa")),
                             entry(QStringLiteral("../outside.dll"), false, QStringLiteral("bb")),
                             entry(QStringLiteral("bin/staged.dll"), false, QStringLiteral("cc")),
                             entry(QStringLiteral("bin/staged, not needed.dll"), false, QStringLiteral("dd"))};
    StagedFileMap map;
    addRecord(map, QStringLiteral("cc"), StagedFile{0, 10, 2, 3, true});
    addRecord(map, QStringLiteral("dd"), StagedFile{10, 10, 2, 4, false});
    QCOMPARE(installedFilesToHash(root, entries, map, 2),
             QStringList({root + QStringLiteral("bin/a.exe"), root + QStringLiteral("bin/staged, not needed.dll")}));
}

QTEST_GUILESS_MAIN(TestHashAhead)
#include "tst_hashahead.moc"
