#include "builder/buildercompressor.h"
#include "builder/packagebuilder.h"
#include "cataloguefixture.h"
#include "core/sha256.h"
#include "packages/catalogue.h"
#include "packages/compression.h"
#include "packages/offlinearchive.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QScopeGuard>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <sys/un.h>
#endif

namespace {

QStringList debugLines;

void captureDebug(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg)
        debugLines.append(message);
}

bool copyTree(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString copy = to + source.mid(from.size());
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(copy))
                return false;
        } else if (!QFile::copy(source, copy)) {
            return false;
        }
    }
    return true;
}

// A Unix socket at the path (relative paths keep it within the system's length for its address).
bool bindSocket(const QString& path)
{
#ifdef Q_OS_UNIX
    const QByteArray address = QFile::encodeName(path);
    sockaddr_un name{};
    if (size_t(address.size()) >= sizeof name.sun_path)
        return false;
    name.sun_family = AF_UNIX;
    memcpy(name.sun_path, address.constData(), size_t(address.size()));
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = socket >= 0 && ::bind(socket, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0;
    if (socket >= 0)
        ::close(socket);
    return bound;
#else
    Q_UNUSED(path);
    return false;
#endif
}

QStringList payloadNames(const QString& folder)
{
    QStringList names = QDir(folder).entryList({QStringLiteral("*.bin")}, QDir::Files);
    names.removeAll(cataloguePointerFileName());
    return names;
}

struct ArchiveRecord {
    QString hash;
    qint32 component;
    qint32 entry;
    QByteArray body;
};

struct Build {
    bool ok = false;
    QString archivePath;
    QStringList failures;
    QStringList warnings;
};

QJsonObject withoutReadTimes(QJsonObject root)
{
    QJsonArray components = root.value(QStringLiteral("data")).toArray();
    for (int c = 0; c < components.size(); ++c) {
        QJsonObject component = components.at(c).toObject();
        QJsonArray entries = component.value(QStringLiteral("data")).toArray();
        for (int e = 0; e < entries.size(); ++e) {
            QJsonObject entry = entries.at(e).toObject();
            entry.remove(QStringLiteral("time_r"));
            entries[e] = entry;
        }
        component.insert(QStringLiteral("data"), entries);
        components[c] = component;
    }
    root.insert(QStringLiteral("data"), components);
    return root;
}

} // namespace

class TestBuilder : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sampleBuildFollowsTheFormats();
    void secondBuildWritesNoNewPayload();
    void workersChangeNothingObservable();
    void withoutArchiveTheLogIsInTheWorkingFolder();
    void existingPayloadIsReusedUnread();
    void failures_data();
    void failures();
    void unreadableFileKeepsThePreviousCatalogue();
    void temporarySuffixRefused_data();
    void temporarySuffixRefused();
    void unlistableFolderFailsTheBuild_data();
    void unlistableFolderFailsTheBuild();
    void logWriteFailureFailsTheBuild_data();
    void logWriteFailureFailsTheBuild();
    void linksAreFollowedButLoopsAreNot();
    void refusedSourceEntries_data();
    void refusedSourceEntries();
    void namesWindowsCanHold_data();
    void namesWindowsCanHold();
    void shortcutsArePublishedAsFiles();
    void sourceFoldersThatDescribeNothing();
    void namesDifferingOnlyInCase_data();
    void namesDifferingOnlyInCase();
    void fileTooLargeForOneBuffer();
    void componentTooLargeToDescribe();
    void fullDiskLeavesNoTornPayload();

private:
    Build build(const QString& configuration, BuildOptions options = {});
    void checkSampleOutputs(const QString& target, const QString& archive, const QString& log);
    QString writeConfiguration(const QString& rootAttributes, const QString& groups);

    std::unique_ptr<QTemporaryDir> dir;
    QString work;     // working folder: holds examples/sample as in the repository
    QString sampleConfiguration;
    QString target;
    QString archive;
    QString previousFolder;
};

void TestBuilder::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    work = dir->path() + QStringLiteral("/work/");
    QVERIFY(copyTree(QStringLiteral(KV_SOURCE_DIR "/examples/sample"), work + QStringLiteral("examples/sample")));
    // Git keeps no empty folders; the build tree makes this one in the checkout, the copy needs its own.
    QVERIFY(QDir().mkpath(work + QStringLiteral("examples/sample/release/program/module/empty")));
    previousFolder = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work));
    sampleConfiguration = QStringLiteral("examples/sample/builder.xml");
    target = dir->path() + QStringLiteral("/out/update/");
    archive = dir->path() + QStringLiteral("/out/offline/kontovia.dat");
    debugLines.clear();
    // The builder's traces are off unless enabled, as kv_update_builder --verbose does.
    QLoggingCategory::setFilterRules(QStringLiteral("kv.builder.debug=true"));
    qInstallMessageHandler(captureDebug);
}

void TestBuilder::cleanup()
{
    qInstallMessageHandler(nullptr);
    QDir::setCurrent(previousFolder);
    dir.reset();
}

Build TestBuilder::build(const QString& configuration, BuildOptions options)
{
    Build result;
    options.failureSink = [&result](const QString& message) { result.failures << message; };
    options.warningSink = [&result](const QString& message) { result.warnings << message; };
    result.archivePath = QStringLiteral("caller's value");
    result.ok = buildUpdateFiles(configuration, result.archivePath, options);
    return result;
}

QString TestBuilder::writeConfiguration(const QString& rootAttributes, const QString& groups)
{
    const QString path = work + QStringLiteral("test.xml");
    writeFile(path, QStringLiteral("<updater_document %1>%2</updater_document>").arg(rootAttributes, groups).toUtf8());
    return path;
}

void TestBuilder::checkSampleOutputs(const QString& targetFolder, const QString& archivePath, const QString& logPath)
{
    // Pointer file: 68 bytes naming the body file, whose hash is that of the uncompressed catalogue.
    const QByteArray pointer = readFile(targetFolder + cataloguePointerFileName());
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{64}\\.bin$")).match(QString::fromLatin1(pointer)).hasMatch(),
             pointer.constData());
    const QJsonObject root = fixture::catalogueIn(targetFolder);
    QVERIFY(!root.isEmpty());

    // Every payload file is named by the hash of its decompressed bytes.
    for (const QString& name : payloadNames(targetFolder))
        QCOMPARE(payloadNameOfBody(decompressBuffer(readFile(targetFolder + name))), name);

    QCOMPARE(root.value(QStringLiteral("version")).toString(), QStringLiteral("2027.1 (Beispiel)"));
    const QJsonArray mainInfo = root.value(QStringLiteral("main_info")).toArray();
    QCOMPARE(mainInfo.size(), 2);
    QCOMPARE(mainInfo.at(1).toObject().value(QStringLiteral("os")).toString(), QStringLiteral("win7;win8"));

    const QJsonArray components = root.value(QStringLiteral("data")).toArray();
    QCOMPARE(components.size(), 2);
    const QStringList sources{QStringLiteral("examples/sample/release/program/"),
                              QStringLiteral("examples/sample/release/docs/")};
    const QRegularExpression timeFormat(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"));
    QString expectedLog;
    QVector<ArchiveRecord> expectedRecords;
    QSet<QString> hashes;
    int fileCount = 0;
    for (int c = 0; c < components.size(); ++c) {
        const QJsonObject component = components.at(c).toObject();
        const QJsonArray entries = component.value(QStringLiteral("data")).toArray();
        QCOMPARE(component.value(QStringLiteral("count")).toInt(), entries.size());
        QStringList seen;
        QStringList expectedPaths;
        QDirIterator it(sources.at(c), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            expectedPaths << it.next().mid(sources.at(c).size());
        qint64 total = 0;
        for (int e = 0; e < entries.size(); ++e) {
            const QJsonObject entry = entries.at(e).toObject();
            const QString path = entry.value(QStringLiteral("targetpath")).toString();
            const QFileInfo source(sources.at(c) + path);
            QVERIFY2(!path.startsWith('/') && !path.endsWith('/') && source.exists(), qPrintable(path));
            if (path.contains('/'))   // a folder comes before its content
                QVERIFY2(seen.contains(path.section('/', 0, -2)), qPrintable(path));
            seen << path;
            QCOMPARE(entry.value(QStringLiteral("isdir")).toBool(), source.isDir());
            QCOMPARE(entry.value(QStringLiteral("time_m")).toString(), source.lastModified().toString(Qt::ISODate));
            for (const char* key : {"time_c", "time_m", "time_r"}) {
                const QJsonValue time = entry.value(QLatin1String(key));
                QVERIFY(time.isNull() || timeFormat.match(time.toString()).hasMatch());
            }
            const QString hash = entry.value(QStringLiteral("sha256")).toString();
            const int size = entry.value(QStringLiteral("size")).toInt();
            if (source.isDir()) {
                QCOMPARE(hash, QString());
                QCOMPARE(size, 0);
                continue;
            }
            const QByteArray body = readFile(source.filePath());
            QCOMPARE(hash, sha256Hex(body));
            QCOMPARE(size, body.size());
            QVERIFY(QFileInfo::exists(targetFolder + hash + ".bin"));
            total += size;
            hashes << hash;
            ++fileCount;
            expectedLog += QStringLiteral("%1-->%2.bin (%3,%4)\r\n").arg(path, hash).arg(c).arg(e);
            expectedRecords.append({hash, c, e, body});
        }
        QCOMPARE(component.value(QStringLiteral("size")).toInt(), int(total));
        std::sort(seen.begin(), seen.end());
        std::sort(expectedPaths.begin(), expectedPaths.end());
        QCOMPARE(seen, expectedPaths);
    }
    // The sample: an empty file, an empty folder, two equal bodies, names with a space and an umlaut.
    QVERIFY(hashes.contains(sha256Hex(QByteArray())));
    QCOMPARE(readFile(targetFolder + sha256Hex(QByteArray()) + ".bin"), QByteArray(4, '\0'));
    QCOMPARE(hashes.size(), fileCount - 1);
    QCOMPARE(payloadNames(targetFolder).size(), hashes.size() + 1);   // and the catalogue body
    QVERIFY(expectedLog.contains(QStringLiteral("module/pdf export.dll-->")));
    QVERIFY(expectedLog.contains(QStringLiteral("Übersicht.txt-->")));

    QCOMPARE(QString::fromUtf8(readFile(logPath)), expectedLog);

    if (archivePath.isEmpty())
        return;
    QVector<ArchiveRecord> records;
    const ArchiveReadResult read = readOfflineArchive(
        archivePath, [&](const QString& hash, qint32 component, qint32 entry, const QByteArray& body) {
            records.append({hash, component, entry, body});
            return true;
        });
    QCOMPARE(read.outcome, ArchiveReadResult::Read);
    QVERIFY(!read.streamError);
    QCOMPARE(read.catalogueYear, 2027);
    QCOMPARE(catalogueFromBinary(read.catalogueBinary).object(), root);
    QCOMPARE(records.size(), expectedRecords.size());
    for (int i = 0; i < records.size(); ++i) {
        QCOMPARE(records.at(i).hash, expectedRecords.at(i).hash);
        QCOMPARE(records.at(i).component, expectedRecords.at(i).component);
        QCOMPARE(records.at(i).entry, expectedRecords.at(i).entry);
        QCOMPARE(records.at(i).body, expectedRecords.at(i).body);
    }
    // The archive ends with the very bytes of the catalogue body file.
    const QByteArray body = readFile(targetFolder + QString::fromUtf8(readFile(targetFolder + cataloguePointerFileName())));
    QVERIFY(readFile(archivePath).endsWith(body));
}

void TestBuilder::sampleBuildFollowsTheFormats()
{
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = archive;
    const Build result = build(sampleConfiguration, options);
    QVERIFY2(result.ok, qPrintable(result.failures.join('\n')));
    QCOMPARE(result.archivePath, archive);
    checkSampleOutputs(target, archive, dir->path() + QStringLiteral("/out/offline/log.txt"));

    // The folder entry of the empty folder is there; the traces name every new payload file.
    const QJsonArray program = fixture::catalogueIn(target).value("data").toArray().at(0).toObject().value("data").toArray();
    bool emptyFolder = false;
    for (const QJsonValue& entry : program)
        emptyFolder |= entry.toObject().value("targetpath").toString() == QLatin1String("module/empty");
    QVERIFY(emptyFolder);
    const QString bodyName = QString::fromUtf8(readFile(target + cataloguePointerFileName()));
    for (const QString& name : payloadNames(target)) {
        if (name != bodyName)
            QVERIFY2(debugLines.contains('"' + target + name + '"'), qPrintable(name));
    }
}

void TestBuilder::secondBuildWritesNoNewPayload()
{
    // The catalogue records each source's access time. On a fresh checkout the first read of a
    // file moves it (relatime), which would make the two builds' catalogues differ: read them first.
    QDirIterator sources(QStringLiteral("examples/sample/release"), QDir::Files, QDirIterator::Subdirectories);
    while (sources.hasNext())
        readFile(sources.next());
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = archive;
    QVERIFY(build(sampleConfiguration, options).ok);
    const QByteArray firstArchive = readFile(archive);
    QMap<QString, QDateTime> written;
    const QString firstBody = QString::fromUtf8(readFile(target + cataloguePointerFileName()));
    for (const QString& name : payloadNames(target))
        written.insert(name, QFileInfo(target + name).lastModified());

    QVERIFY(build(sampleConfiguration, options).ok);
    QStringList names = payloadNames(target);
    names.removeAll(QString::fromUtf8(readFile(target + cataloguePointerFileName())));
    names.removeAll(firstBody);
    for (const QString& name : names)
        QCOMPARE(QFileInfo(target + name).lastModified(), written.value(name));
    QCOMPARE(names.size(), written.size() - 1);
    checkSampleOutputs(target, archive, dir->path() + QStringLiteral("/out/offline/log.txt"));
    // The same records again, read back from the existing payload files.
    QCOMPARE(readFile(archive).size(), firstArchive.size());
}

void TestBuilder::workersChangeNothingObservable()
{
    // A release of mixed files, some of them equal, more of them than the small budget holds at once.
    const QString release = dir->path() + QStringLiteral("/mixed/");
    QRandomGenerator random(20270101);
    QByteArray shared(70000, Qt::Uninitialized);
    for (char& c : shared)
        c = char(random.bounded(256));
    for (int i = 0; i < 120; ++i) {
        const QString path = release + QStringLiteral("d%1/s%2/f%3.bin").arg(i % 5).arg(i % 3).arg(i);
        QByteArray body;
        switch (i % 4) {
        case 0: body = shared; break;
        case 1: body = QByteArray::number(i).repeated(random.bounded(1, 30000)); break;
        case 2: for (int n = random.bounded(0, 90000); n > 0; --n) body += char(random.bounded(256)); break;
        default: body = QByteArray(random.bounded(0, 3), 'x'); break;
        }
        QVERIFY(writeFile(path, body));
    }
    const QString configuration = writeConfiguration(
        QStringLiteral("trgdir='%1' year='2028'").arg(target),
        QStringLiteral("<group name='a' srcdir='%1d0'/><group name='b' srcdir='%1'/>").arg(release));

    auto buildWith = [&](int workers, const QString& out) {
        BuildOptions options;
        options.workerCount = workers;
        options.byteBudget = 150000;
        options.targetFolder = out + "/update";
        options.archivePath = out + "/archive.dat";
        return build(configuration, options).ok;
    };
    QVERIFY(buildWith(3, dir->path() + "/warm"));   // settles the read times of the release
    const QString one = dir->path() + QStringLiteral("/one");
    const QString many = dir->path() + QStringLiteral("/many");
    QVERIFY(buildWith(1, one));
    QVERIFY(buildWith(7, many));

    QCOMPARE(readFile(many + "/log.txt"), readFile(one + "/log.txt"));
    QCOMPARE(payloadNames(many + "/update"), payloadNames(one + "/update"));
    for (const QString& name : payloadNames(one + "/update"))
        QCOMPARE(readFile(many + "/update/" + name), readFile(one + "/update/" + name));
    const QJsonObject catalogueOne = fixture::catalogueIn(one + "/update/");
    const QJsonObject catalogueMany = fixture::catalogueIn(many + "/update/");
    QCOMPARE(withoutReadTimes(catalogueMany), withoutReadTimes(catalogueOne));
    // File systems that update read times on every read make the catalogues differ in those alone.
    if (catalogueMany == catalogueOne) {
        QCOMPARE(readFile(many + "/update/info_v2.bin"), readFile(one + "/update/info_v2.bin"));
        QCOMPARE(readFile(many + "/archive.dat"), readFile(one + "/archive.dat"));
    }
}

void TestBuilder::withoutArchiveTheLogIsInTheWorkingFolder()
{
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = QString();
    const Build result = build(sampleConfiguration, options);
    QVERIFY(result.ok);
    QCOMPARE(result.archivePath, QStringLiteral("caller's value"));
    QVERIFY(!QFileInfo::exists(archive));
    checkSampleOutputs(target, QString(), work + QStringLiteral("log.txt"));
}

void TestBuilder::existingPayloadIsReusedUnread()
{
    // A payload of the same name from an earlier build is taken as it is, also into the archive.
    const QByteArray body = readFile(QStringLiteral("examples/sample/release/program/settings.ini"));
    const QString name = payloadNameOfBody(body);
    const QByteArray earlier = qCompress(body, 1);
    QVERIFY(earlier != compressBuffer(body, 9));
    QVERIFY(writeFile(target + name, earlier));
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = archive;
    QVERIFY(build(sampleConfiguration, options).ok);
    QCOMPARE(readFile(target + name), earlier);
    QVERIFY(readFile(archive).contains(earlier));
    QVERIFY(!debugLines.contains('"' + target + name + '"'));
}

void TestBuilder::failures_data()
{
    QTest::addColumn<QString>("rootAttributes");   // %1: the temporary folder
    QTest::addColumn<QString>("prepare");          // what to put in the way
    QTest::addColumn<QString>("debugMessage");     // the start of the failure's debug message, or empty
    QTest::addColumn<QString>("pathInMessage");    // relative to the temporary folder

    QTest::newRow("no trgdir") << "year='2027'" << "" << "" << "";
    QTest::newRow("blank trgdir") << "trgdir='  '" << "" << "" << "";
    QTest::newRow("target cannot be made") << "trgdir='%1/file/sub'" << "file" << "" << "";
    QTest::newRow("archive folder cannot be made") << "trgdir='%1/t' trgfile='%1/file/a.dat'" << "file" << "" << "";
    QTest::newRow("archive cannot be opened") << "trgdir='%1/t' trgfile='%1/a.dat'" << "folder:a.dat" << "" << "";
    QTest::newRow("log cannot be opened") << "trgdir='%1/t' trgfile='%1/a.dat'" << "folder:log.txt" << "" << "";
    QTest::newRow("existing payload cannot be read") << "trgdir='%1/t' trgfile='%1/a.dat'" << "folder:payload"
        << "\"Fehler beim Öffnen der Datei:\"" << "t/" + payloadNameOfBody("x") ;
    QTest::newRow("pointer file cannot be written") << "trgdir='%1/t'" << "folder:t/info_v2.bin"
        << "\"Fehler beim Öffnen der Datei:\"" << "t/info_v2.bin";
}

void TestBuilder::failures()
{
    QFETCH(QString, rootAttributes);
    QFETCH(QString, prepare);
    QFETCH(QString, debugMessage);
    QFETCH(QString, pathInMessage);
    const QString base = dir->path();
    QVERIFY(writeFile(work + "release/x.txt", "x"));
    if (prepare == QLatin1String("file"))
        QVERIFY(writeFile(base + "/file", "in the way"));
    else if (prepare == QLatin1String("folder:payload"))
        QVERIFY(QDir().mkpath(base + "/t/" + payloadNameOfBody("x")));
    else if (prepare.startsWith(QLatin1String("folder:")))
        QVERIFY(QDir().mkpath(base + '/' + prepare.mid(7)));

    const QString configuration = writeConfiguration(rootAttributes.arg(base), "<group srcdir='release'/>");
    const Build result = build(configuration);
    QVERIFY(!result.ok);
    QCOMPARE(result.failures.size(), 1);
    QVERIFY(!QFileInfo::exists(base + "/t/info_v2.bin") || QFileInfo(base + "/t/info_v2.bin").isDir());
    QStringList failureTraces;
    for (const QString& line : debugLines)
        if (line.startsWith(QLatin1String("\"Fehler")) || line.startsWith(QLatin1String("\"Die ")))
            failureTraces << line;
    if (debugMessage.isEmpty()) {
        QVERIFY2(failureTraces.isEmpty(), qPrintable(failureTraces.join('\n')));
    } else {
        QCOMPARE(failureTraces.size(), 1);
        QVERIFY2(failureTraces.first().startsWith(debugMessage + " \"" + base + '/' + pathInMessage + "\" \""),
                 qPrintable(failureTraces.first()));
        QVERIFY(result.failures.first().contains(base + '/' + pathInMessage));
    }
}

void TestBuilder::unreadableFileKeepsThePreviousCatalogue()
{
#ifndef Q_OS_UNIX
    QSKIP("permission bits do not make a file unreadable on Windows");
#endif
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = archive;
    QVERIFY(build(sampleConfiguration, options).ok);
    const QByteArray pointer = readFile(target + cataloguePointerFileName());
    const QStringList payloadsBefore = payloadNames(target);

    // A socket cannot be opened as a file, even by a privileged user. (A link to nothing is refused
    // before the build begins: linksOutsideTheSourceFolderRefused.)
    const QString broken = QStringLiteral("examples/sample/release/docs/handbuch/kaputt.htm");
    QVERIFY(bindSocket(broken));
    QVERIFY(writeFile(QStringLiteral("examples/sample/release/docs/neu.txt"), "new in this release"));
    const Build result = build(sampleConfiguration, options);
    QVERIFY(!result.ok);
    QCOMPARE(result.failures.size(), 1);
    QVERIFY2(result.failures.first().startsWith("Fehler beim Öffnen der Datei: " + broken + ": "),
             qPrintable(result.failures.first()));
    QCOMPARE(readFile(target + cataloguePointerFileName()), pointer);
    QVERIFY(!fixture::catalogueIn(target).isEmpty());
    // No new catalogue body; a complete payload of a file before the failure may have been added.
    for (const QString& name : payloadNames(target))
        QVERIFY(payloadsBefore.contains(name) || name == payloadNameOfBody("new in this release"));
    // The log ends with the last file before the failing one; none of the first component is missing.
    const QString log = QString::fromUtf8(readFile(dir->path() + QStringLiteral("/out/offline/log.txt")));
    QCOMPARE(log.count(QStringLiteral(" (0,")), 6);
    QVERIFY(!log.contains(QStringLiteral("kaputt")));
    QVERIFY(log.endsWith(QStringLiteral(")\r\n")));
}

void TestBuilder::temporarySuffixRefused_data()
{
    QTest::addColumn<QString>("entry");   // below the sample's docs folder
    QTest::addColumn<bool>("isFolder");
    QTest::newRow("file") << "handbuch/index.htm.kvnew" << false;
    QTest::newRow("capitals") << "LIES.TXT.KVNEW" << false;
    QTest::newRow("folder") << "alt.kvnew" << true;
}

// The updater writes each file under "<name>.kvnew"-like names first and refuses such a target, so
// the builder refuses to describe one rather than publish a release that cannot be installed.
void TestBuilder::temporarySuffixRefused()
{
    QFETCH(QString, entry);
    QFETCH(bool, isFolder);
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = archive;
    QVERIFY(build(sampleConfiguration, options).ok);
    const QByteArray pointer = readFile(target + cataloguePointerFileName());

    const QString path = QStringLiteral("examples/sample/release/docs/") + entry;
    if (isFolder)
        QVERIFY(writeFile(path + QStringLiteral("/inner.txt"), "inside"));
    else
        QVERIFY(writeFile(path, "a file of that name"));
    const Build result = build(sampleConfiguration, options);
    QVERIFY(!result.ok);
    QCOMPARE(result.failures, QStringList{"Ungültiger Name im Quellordner: " + path
                                          + ": Namen mit der Endung \".kvnew\" sind dem Updater vorbehalten"});
    QCOMPARE(readFile(target + cataloguePointerFileName()), pointer);
}

void TestBuilder::unlistableFolderFailsTheBuild_data()
{
    QTest::addColumn<QString>("folder");        // made unlistable
    QTest::addColumn<QString>("listingFault");  // text of the paths the listing shim refuses; empty: none
    QTest::addColumn<int>("mode");              // the folder's permission bits
    // The shim refuses the listing whatever rights the test runs with.
    QTest::newRow("listing refused below srcdir") << "examples/sample/release/docs/handbuch" << "docs/handbuch" << 0755;
    QTest::newRow("listing of srcdir refused") << "examples/sample/release/docs" << "release/docs" << 0755;
    QTest::newRow("mode 000") << "examples/sample/release/docs/handbuch" << QString() << 0;
}

// Before, such a folder became an empty folder entry and its files were missing from a
// catalogue that the build reported as complete.
void TestBuilder::unlistableFolderFailsTheBuild()
{
    QFETCH(QString, folder);
    QFETCH(QString, listingFault);
    QFETCH(int, mode);
    if (!listingFault.isEmpty() && !qgetenv("LD_PRELOAD").contains("listingshim"))
        QSKIP("needs the listing shim preloaded (Linux)");
#ifdef Q_OS_UNIX
    if ((mode & 0400) == 0 && geteuid() == 0)
        QSKIP("permission bits do not stop root; the shim rows cover it");
#else
    if ((mode & 0400) == 0)
        QSKIP("permission bits do not stop listing a folder on Windows");
#endif
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = archive;
    QVERIFY(build(sampleConfiguration, options).ok);
    const QByteArray pointer = readFile(target + cataloguePointerFileName());

    QVERIFY(writeFile(folder + QStringLiteral("/neu.txt"), "new in this release"));
    qputenv("KV_LISTING_FAULT", listingFault.toUtf8());
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)) == 0);
    const Build result = build(sampleConfiguration, options);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    qunsetenv("KV_LISTING_FAULT");
    QVERIFY(!result.ok);
    QCOMPARE(result.failures, QStringList{"Fehler beim Öffnen des Ordners: " + folder + ": Permission denied"});
    QVERIFY(result.warnings.isEmpty());
    QCOMPARE(readFile(target + cataloguePointerFileName()), pointer);
}

void TestBuilder::logWriteFailureFailsTheBuild_data()
{
    QTest::addColumn<int>("extraFiles");
    // The sample's log fits into the file's buffer: only the last flush meets the full disk.
    QTest::newRow("flush at the end") << 0;
    // Far more than one buffer of lines: a write during the build meets it.
    QTest::newRow("write during the build") << 600;
}

void TestBuilder::logWriteFailureFailsTheBuild()
{
#ifndef Q_OS_UNIX
    QSKIP("needs /dev/full");
#endif
    QFETCH(int, extraFiles);
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = archive;
    QVERIFY(build(sampleConfiguration, options).ok);
    const QByteArray pointer = readFile(target + cataloguePointerFileName());

    for (int i = 0; i < extraFiles; ++i)
        QVERIFY(writeFile(QStringLiteral("examples/sample/release/docs/viele/datei_%1.txt").arg(i), QByteArray::number(i)));
    // Every write to /dev/full fails with "no space", for root too.
    const QString log = dir->path() + QStringLiteral("/out/offline/log.txt");
    QVERIFY(QFile::remove(log));
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), log));
    const Build result = build(sampleConfiguration, options);
    QVERIFY(!result.ok);
    QCOMPARE(result.failures, QStringList{"Fehler beim Schreiben der Datei: " + log + ": No space left on device"});
    // The catalogue of the earlier build stays: a release without its complete log is not published.
    QCOMPARE(readFile(target + cataloguePointerFileName()), pointer);
}

void TestBuilder::linksAreFollowedButLoopsAreNot()
{
#ifndef Q_OS_UNIX
    QSKIP("QFile::link makes a shortcut on Windows, not a link");
#endif
    // Links within the source folder; those leading out of it are refused (linksOutsideTheSourceFolderRefused).
    QVERIFY(writeFile(QStringLiteral("examples/sample/release/docs/handbuch/ziel.txt"), "reached through a link"));
    QVERIFY(QFile::link(QStringLiteral("handbuch/ziel.txt"), QStringLiteral("examples/sample/release/docs/verweis.txt")));
    QVERIFY(QFile::link(QStringLiteral(".."), QStringLiteral("examples/sample/release/docs/handbuch/schleife")));
    QVERIFY(writeFile(QStringLiteral("examples/sample/release/docs/.versteckt"), "hidden"));
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = QString();
    const Build result = build(sampleConfiguration, options);
    QVERIFY2(result.ok, qPrintable(result.failures.join('\n')));
    const QJsonArray docs = fixture::catalogueIn(target).value("data").toArray().at(1).toObject().value("data").toArray();
    QMap<QString, QJsonObject> entries;
    for (const QJsonValue& entry : docs)
        entries.insert(entry.toObject().value("targetpath").toString(), entry.toObject());
    QCOMPARE(entries.value("verweis.txt").value("sha256").toString(), sha256Hex("reached through a link"));
    QVERIFY(entries.value("handbuch/schleife").value("isdir").toBool());
    for (const QString& path : entries.keys())
        QVERIFY2(!path.startsWith(QLatin1String("handbuch/schleife/")), qPrintable(path));
    QVERIFY(entries.contains(QStringLiteral(".versteckt")));
    QCOMPARE(entries.size(), 8);
}

void TestBuilder::refusedSourceEntries_data()
{
    QTest::addColumn<QString>("entry");     // below the sample's docs folder; ending in "/": a folder
    QTest::addColumn<QString>("linkTo");    // empty: no link; %1: the temporary folder
    QTest::addColumn<QString>("failure");   // %1: the docs folder as walked; %2: the temporary folder

    // The updater would install these and print them raw, or refuse the whole release.
    const QString name = QStringLiteral("Ungültiger Name im Quellordner: %1");
    QTest::newRow("newline") << "zeile\n2027-01-01T00:00:00 FEHLER.txt" << ""
                             << name + "zeile\\n2027-01-01T00:00:00 FEHLER.txt: enthält das Steuerzeichen U+000A";
    QTest::newRow("carriage return") << "a\rb.txt" << "" << name + "a\\rb.txt: enthält das Steuerzeichen U+000D";
    QTest::newRow("escape") << "\x1b[2Jrot.txt" << "" << name + "\\x1b[2Jrot.txt: enthält das Steuerzeichen U+001B";
    QTest::newRow("tab") << "a\tb.txt" << "" << name + "a\\tb.txt: enthält das Steuerzeichen U+0009";
    QTest::newRow("delete") << "a\x7f.txt" << "" << name + "a\\x7f.txt: enthält das Steuerzeichen U+007F";
    QTest::newRow("C1 control") << QString::fromUtf8("a\xc2\x9b" "31m.txt") << ""
                                << name + "a\\x9b31m.txt: enthält das Steuerzeichen U+009B";
    const QString windows = QStringLiteral("\", das Windows in Namen nicht zulässt");
    for (const char* c : {"\\", ":", "*", "?", "\"", "<", ">", "|"}) {
        QTest::newRow(qPrintable(QStringLiteral("character %1").arg(QLatin1String(c))))
            << QStringLiteral("a%1b.txt").arg(QLatin1String(c)) << ""
            << name + QStringLiteral("a%1b.txt: enthält das Zeichen \"%1").arg(QLatin1String(c)) + windows;
    }
    QTest::newRow("trailing dot") << "liesmich." << "" << name + "liesmich.: endet mit einem Punkt, den Windows entfernt";
    QTest::newRow("trailing space") << "liesmich " << ""
                                    << name + "liesmich : endet mit einem Leerzeichen, das Windows entfernt";
    QTest::newRow("folder with a trailing dot") << "alt./" << "" << name + "alt.: endet mit einem Punkt, den Windows entfernt";
    const QString device = QStringLiteral(": ist unter Windows der Gerätename ");
    QTest::newRow("NUL") << "NUL" << "" << name + "NUL" + device + "NUL";
    QTest::newRow("nul.txt") << "nul.txt" << "" << name + "nul.txt" + device + "NUL";
    QTest::newRow("CON") << "CON" << "" << name + "CON" + device + "CON";
    QTest::newRow("Prn.tar.gz") << "Prn.tar.gz" << "" << name + "Prn.tar.gz" + device + "PRN";
    QTest::newRow("aux") << "aux" << "" << name + "aux" + device + "AUX";
    QTest::newRow("COM1.log") << "COM1.log" << "" << name + "COM1.log" + device + "COM1";
    QTest::newRow("com9") << "com9" << "" << name + "com9" + device + "COM9";
    QTest::newRow("LPT1 folder") << "LPT1/" << "" << name + "LPT1" + device + "LPT1";
    QTest::newRow("lpt9.txt") << "lpt9.txt" << "" << name + "lpt9.txt" + device + "LPT9";
    QTest::newRow("COM superscript") << QString::fromUtf8("COM\xc2\xb9.txt") << ""
                                     << name + QString::fromUtf8("COM\xc2\xb9.txt") + device + QString::fromUtf8("COM\xc2\xb9");
    QTest::newRow("CONOUT$") << "conout$.txt" << "" << name + "conout$.txt" + device + "CONOUT$";
    QTest::newRow("device before spaces") << "NUL .txt" << "" << name + "NUL .txt" + device + "NUL";

    // What such a link points to would be published: on every customer's PC after the update.
    const QString outside = QStringLiteral("Der Link führt aus dem Quellordner hinaus: %1");
    QTest::newRow("link to an outside file") << "lib/key.txt" << "%1/release-key.pem"
                                             << outside + "lib/key.txt: Ziel %2/release-key.pem";
    QTest::newRow("relative link out") << "verweis.txt" << "../../../../../release-key.pem"
                                       << outside + "verweis.txt: Ziel %2/release-key.pem";
    QTest::newRow("link to an outside folder") << "extern" << "%1/outside" << outside + "extern: Ziel %2/outside";
    QTest::newRow("link to the other component") << "programm" << "../program"
                                                 << outside + "programm: Ziel %2/work/examples/sample/release/program";
    QTest::newRow("link to a link out") << "handbuch/weiter" << "../../../verweis-raus" << outside + "handbuch/weiter: Ziel %2/outside";
    QTest::newRow("link to nothing") << "kaputt.htm" << "%1/missing"
                                     << "Der Link führt ins Leere: %1kaputt.htm: Ziel %2/missing (nicht vorhanden)";
}

// Refused with a line that names the entry (and a link's target) before anything of the build is
// written: no payload, no archive, no log.
void TestBuilder::refusedSourceEntries()
{
#ifdef Q_OS_WIN
    QSKIP("Windows cannot hold these names; QFile::link makes shortcuts there");
#endif
    QFETCH(QString, entry);
    QFETCH(QString, linkTo);
    QFETCH(QString, failure);
    const QString base = QFileInfo(dir->path()).canonicalFilePath();
    const QString docs = QStringLiteral("examples/sample/release/docs/");
    QVERIFY(writeFile(base + "/release-key.pem", "-----BEGIN PRIVATE KEY-----\n"));
    // Were the outside folder walked, its own entries would be refused as well.
    QVERIFY(writeFile(base + "/outside/geheim:1.txt", "outside"));
    QVERIFY(QFile::link(base + "/missing", base + "/outside/leer"));
    if (qstrcmp(QTest::currentDataTag(), "link to a link out") == 0)
        QVERIFY(QFile::link(base + "/outside", QStringLiteral("examples/sample/verweis-raus")));

    const bool folder = entry.endsWith(QLatin1Char('/'));
    const QString path = docs + (folder ? entry.chopped(1) : entry);
    if (!linkTo.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(QFile::link(linkTo.arg(base), path));
    } else if (folder) {
        QVERIFY(writeFile(path + "/inner.txt", "inside"));
    } else {
        QVERIFY(writeFile(path, "a file of that name"));
    }
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = archive;
    const Build result = build(sampleConfiguration, options);
    QVERIFY(!result.ok);
    QCOMPARE(result.failures, QStringList{failure.arg(docs, base)});
    QCOMPARE(QDir(target).entryList(QDir::Files | QDir::Hidden), QStringList());
    QVERIFY(!QFileInfo::exists(archive));
    QVERIFY(!QFileInfo::exists(QFileInfo(archive).path() + "/log.txt"));
}

void TestBuilder::namesWindowsCanHold_data()
{
    QTest::addColumn<QString>("entry");
    // Device names only as the whole name before the first dot.
    for (const char* name : {"CONSOLE.txt", "com10.txt", "LPT.txt", "nul-geraet.txt", "AUX_daten", "COM0.log",
                             "a.nul", "Punkt.in.der.Mitte", " führendes Leerzeichen.txt", "Ärger & Co. (2027).txt"})
        QTest::newRow(name) << QString::fromUtf8(name);
}

void TestBuilder::namesWindowsCanHold()
{
    QFETCH(QString, entry);
    QVERIFY(writeFile(QStringLiteral("examples/sample/release/docs/") + entry, "body"));
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = QString();
    const Build result = build(sampleConfiguration, options);
    QVERIFY2(result.ok, qPrintable(result.failures.join('\n')));
    const QJsonArray docs = fixture::catalogueIn(target).value("data").toArray().at(1).toObject().value("data").toArray();
    QStringList paths;
    for (const QJsonValue& e : docs)
        paths << e.toObject().value("targetpath").toString();
    QVERIFY2(paths.contains(entry), qPrintable(paths.join(", ")));
}

// A shortcut is a file of its own on Windows: it is published with its own bytes, whatever it
// points to, and never entered as the folder it names.
void TestBuilder::shortcutsArePublishedAsFiles()
{
#ifndef Q_OS_WIN
    QSKIP("shortcuts are Windows files");
#else
    const QString base = dir->path();
    QVERIFY(writeFile(base + "/outside/geheim.txt", "outside"));
    const QString shortcut = QStringLiteral("examples/sample/release/docs/extern.lnk");
    QVERIFY(QFile::link(base + "/outside", shortcut));
    const QByteArray bytes = readFile(shortcut);
    QVERIFY(!bytes.isEmpty());
    BuildOptions options;
    options.targetFolder = target;
    options.archivePath = QString();
    const Build result = build(sampleConfiguration, options);
    QVERIFY2(result.ok, qPrintable(result.failures.join('\n')));
    const QJsonArray docs = fixture::catalogueIn(target).value("data").toArray().at(1).toObject().value("data").toArray();
    QMap<QString, QJsonObject> entries;
    for (const QJsonValue& e : docs)
        entries.insert(e.toObject().value("targetpath").toString(), e.toObject());
    QVERIFY2(entries.contains("extern.lnk"), qPrintable(QStringList(entries.keys()).join(", ")));
    QVERIFY(!entries.value("extern.lnk").value("isdir").toBool());
    QCOMPARE(entries.value("extern.lnk").value("sha256").toString(), sha256Hex(bytes));
    QVERIFY(!entries.contains("extern.lnk/geheim.txt"));
#endif
}

void TestBuilder::namesDifferingOnlyInCase_data()
{
    QTest::addColumn<QStringList>("files");    // a name ending in "/" is a folder
    QTest::addColumn<QStringList>("named");    // the paths the one warning names; empty: no warning
    QTest::newRow("two files") << QStringList{"Lizenz.txt", "lizenz.txt"} << QStringList{"Lizenz.txt", "lizenz.txt"};
    QTest::newRow("one file in two folders") << QStringList{"Sys/Hostname.pm", "sys/hostname.pm"}
                                             << QStringList{"Sys/Hostname.pm", "sys/hostname.pm"};
    QTest::newRow("a file and a folder") << QStringList{"daten", "Daten/"} << QStringList{"daten", "Daten"};
    // On Windows the two folders are one, which holds both files.
    QTest::newRow("two folders, other files") << QStringList{"Sys/Hostname.pm", "sys/ioctl.ph"} << QStringList{};
}

// Windows does not tell such names apart: an installation there would write one over the other.
void TestBuilder::namesDifferingOnlyInCase()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, named);
    const QString source = work + QStringLiteral("release/");
    QVERIFY(QDir().mkpath(source) && writeFile(source + "probe", "p"));
    const bool foldsCase = QFileInfo::exists(source + "PROBE");
    QVERIFY(QFile::remove(source + "probe"));
    if (foldsCase)
        QSKIP("this file system does not tell names apart by case");
    for (const QString& file : files) {
        if (file.endsWith('/'))
            QVERIFY(QDir().mkpath(source + file));
        else
            QVERIFY(QDir().mkpath(QFileInfo(source + file).path()) && writeFile(source + file, file.toUtf8()));
    }
    const QString configuration = writeConfiguration(QStringLiteral("trgdir='%1'").arg(target),
                                                     QStringLiteral("<group name='k' srcdir='release'/>"));
    const Build result = build(configuration);
    QVERIFY2(result.ok, qPrintable(result.failures.join('\n')));
    if (named.isEmpty()) {
        QCOMPARE(result.warnings, QStringList());
        return;
    }
    QCOMPARE(result.warnings.size(), 1);
    const QString warning = result.warnings.first();
    QVERIFY2(warning.startsWith("Namen, die sich nur in Groß- und Kleinschreibung unterscheiden, sind unter Windows "
                                "derselbe Eintrag: "),
             qPrintable(warning));
    for (const QString& path : named)
        QVERIFY2(warning.contains(path), qPrintable(warning));
}

void TestBuilder::sourceFoldersThatDescribeNothing()
{
    QVERIFY(QDir().mkpath(work + QStringLiteral("leer/nur/ordner")));
    const QString configuration = writeConfiguration(
        QStringLiteral("trgdir='%1' trgfile='%2'").arg(target, archive),
        QStringLiteral("<group name='fehlt' srcdir='gibt-es-nicht'/><group name='leer' srcdir=''/>"
                       "<group name='ohne'/><group name='ordner' srcdir='leer'/>"));
    const Build result = build(configuration);
    QVERIFY2(result.ok, qPrintable(result.failures.join('\n')));
    // Only the folder that is not there is worth a warning.
    QCOMPARE(result.warnings, QStringList{"Der Quellordner wurde nicht gefunden: gibt-es-nicht/"});
    const QJsonArray components = fixture::catalogueIn(target).value("data").toArray();
    QCOMPARE(components.size(), 3);   // the group without "srcdir" takes no index
    for (int c = 0; c < 2; ++c) {
        QCOMPARE(components.at(c).toObject().value("count").toInt(), 0);
        QCOMPARE(components.at(c).toObject().value("size").toInt(), 0);
        QVERIFY(components.at(c).toObject().value("data").toArray().isEmpty());
    }
    const QJsonObject folders = components.at(2).toObject();
    QCOMPARE(folders.value("name").toString(), QStringLiteral("ordner"));
    QCOMPARE(folders.value("count").toInt(), 2);
    QCOMPARE(payloadNames(target).size(), 1);   // the catalogue body only
    QCOMPARE(readFile(dir->path() + "/out/offline/log.txt"), QByteArray());
    int records = -1;
    const ArchiveReadResult read = readOfflineArchive(archive, [&](const QString&, qint32, qint32, const QByteArray&) {
        ++records;
        return true;
    });
    QCOMPARE(read.outcome, ArchiveReadResult::Read);
    QCOMPARE(records, -1);
    QCOMPARE(catalogueFromBinary(read.catalogueBinary).object().value("data").toArray(), components);
}

void TestBuilder::fileTooLargeForOneBuffer()
{
    QFile big(work + QStringLiteral("big/huge.bin"));
    QVERIFY(QDir().mkpath(work + QStringLiteral("big")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    if (!big.resize(maxPayloadBodySize() + 1))   // sparse: no disk space is used
        QSKIP("the temporary file system cannot hold a sparse file of this size");
    big.close();
    const QString configuration = writeConfiguration(QStringLiteral("trgdir='%1'").arg(target),
                                                     QStringLiteral("<group srcdir='big'/>"));
    const Build result = build(configuration);
    QVERIFY(!result.ok);
    QCOMPARE(result.failures.size(), 1);
    QVERIFY2(result.failures.first().startsWith("Die Datei ist zu groß für eine Updatedatei: big/huge.bin"),
             qPrintable(result.failures.first()));
    QVERIFY(payloadNames(target).isEmpty());
    QVERIFY(!QFileInfo::exists(target + cataloguePointerFileName()));
}

void TestBuilder::componentTooLargeToDescribe()
{
    // Two sparse files of equal (zero) bodies whose sizes add up to more than a 32-bit count.
    const qint64 size = 1100000000;
    QVERIFY(QDir().mkpath(work + QStringLiteral("big")));
    for (const char* name : {"big/a.bin", "big/b.bin"}) {
        QFile file(work + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (!file.resize(size))
            QSKIP("the temporary file system cannot hold sparse files of this size");
    }
    // Its payload exists already, so the test spends no time compressing a gigabyte of zeros.
    Sha256 hash;
    const QByteArray zeros(1 << 20, '\0');
    for (qint64 done = 0; done < size; done += zeros.size())
        hash.addData(zeros.constData(), qMin<qint64>(zeros.size(), size - done));
    QVERIFY(writeFile(target + hash.resultHex() + ".bin", "earlier payload"));

    const QString configuration = writeConfiguration(QStringLiteral("trgdir='%1'").arg(target),
                                                     QStringLiteral("<group srcdir='big'/>"));
    BuildOptions options;
    options.workerCount = 2;
    const Build result = build(configuration, options);
    QVERIFY(!result.ok);
    QCOMPARE(result.failures.size(), 1);
    QVERIFY2(result.failures.first().startsWith("Die Komponente ist zu groß für den Katalog: big/"),
             qPrintable(result.failures.first()));
    QVERIFY(!QFileInfo::exists(target + cataloguePointerFileName()));
    // The first file was described and logged; the one that overflowed was not.
    QCOMPARE(QString::fromUtf8(readFile(work + "log.txt")).count("\r\n"), 1);
}

void TestBuilder::fullDiskLeavesNoTornPayload()
{
    // A small file system that holds the first payload but not the second.
    const QString small = dir->path() + QStringLiteral("/small");
    QVERIFY(QDir().mkpath(small));
    if (QProcess::execute(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=96k", "tmpfs", small}) != 0)
        QSKIP("needs the right to mount a small tmpfs");
    auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {small}); });
    QRandomGenerator random(7);
    QByteArray fits(20000, Qt::Uninitialized);
    QByteArray tooLarge(300000, Qt::Uninitialized);
    for (char& c : fits)
        c = char(random.bounded(256));
    for (char& c : tooLarge)
        c = char(random.bounded(256));
    QVERIFY(writeFile(work + "one/fits.bin", fits));
    QVERIFY(writeFile(work + "two/large.bin", tooLarge));
    const QString configuration = writeConfiguration(
        QStringLiteral("trgdir='%1'").arg(small), QStringLiteral("<group srcdir='one'/><group srcdir='two'/>"));
    const Build result = build(configuration);
    QVERIFY(!result.ok);
    QCOMPARE(result.failures.size(), 1);
    QVERIFY2(result.failures.first().startsWith("Fehler beim Schreiben der Datei: " + small + '/' + payloadNameOfBody(tooLarge)),
             qPrintable(result.failures.first()));
    // Only complete files carry payload names; the unfinished one left nothing behind.
    QCOMPARE(QDir(small).entryList(QDir::Files | QDir::Hidden), QStringList{payloadNameOfBody(fits)});
    QCOMPARE(decompressBuffer(readFile(small + '/' + payloadNameOfBody(fits))), fits);
}

QTEST_GUILESS_MAIN(TestBuilder)
#include "tst_builder.moc"
