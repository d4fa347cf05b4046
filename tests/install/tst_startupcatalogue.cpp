#include "install/startup.h"

#include "cataloguefixture.h"
#include "nginxserver.h"
#include "transfer/downloader.h"
#include "transfer/serversettings.h"
#include "updaterwithoutwindow.h"

#include <QDate>
#include <QDirIterator>
#include <QSslError>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {
// Every file and folder below path with its size: what an attack must leave as it was.
QStringList treeListing(const QString& path)
{
    QStringList listing;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        listing << it.filePath() + ' ' + QString::number(it.fileInfo().size());
    }
    listing.sort();
    return listing;
}

using Reasons = QList<QSslError::SslError>;
} // namespace

// Where the start-up takes its catalogue from when something is wrong with it, as the window
// starts: the server's files and certificates refused with their reasons, the offline archive's
// outcomes, its records staged within the catalogue's sizes and the staging file's space. The
// window's own part (its question for an archive, its component list) is read from the window-free
// start; its widgets are tested in tests/app/tst_startup.cpp.
class TestStartupCatalogue : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void pointerRejected_data();
    void pointerRejected();
    void archiveOutcomes_data();
    void archiveOutcomes();
    void archiveRecordsStaged();
    void oversizedServerFiles_data();
    void oversizedServerFiles();
    void certificateRefusalsNameTheReason_data();
    void certificateRefusalsNameTheReason();
    void archiveStagingFallsShort();
    void archiveBombsStayWithinTheCatalogue();

private:
    QJsonDocument sampleCatalogue(const QString& name) const
    {
        return fixture::catalogue(QJsonArray{fixture::component(name)});
    }

    NginxServer server;
    NginxServer untrustedServer;
    NginxServer wrongNameServer{{QStringLiteral("update.kontovia.invalid")}};
    int thisYear = 0;
    std::unique_ptr<InstallationLayout> fixture;
};

void TestStartupCatalogue::initTestCase()
{
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    qputenv("KV_EXTRA_CA_BUNDLE", server.caCertificatePath().toLocal8Bit());
    QVERIFY(installExtraCaCertificates());
    QVERIFY2(untrustedServer.start(&error), qPrintable(error));
    QVERIFY2(wrongNameServer.start(&error), qPrintable(error));
    QVERIFY2(trustServerCa(wrongNameServer, &error), qPrintable(error));
    thisYear = QDate::currentDate().year();
}

void TestStartupCatalogue::cleanupTestCase()
{
    server.stop();
}

void TestStartupCatalogue::init()
{
    // Each case starts with an empty server and a fresh folder layout.
    QDir(server.documentRoot() + "/kvb_update").removeRecursively();
    fixture = std::make_unique<InstallationLayout>();
}

void TestStartupCatalogue::pointerRejected_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("line end") << "lineEnd";
    QTest::newRow("upper-case hash") << "upper";
    QTest::newRow("body of another catalogue") << "otherBody";
}

void TestStartupCatalogue::pointerRejected()
{
    QFETCH(QString, kind);
    const QString folder = server.yearFolder(thisYear + 1);
    const EncodedCatalogue encoded = encodeCatalogue(sampleCatalogue("X"));
    QByteArray pointer = encoded.pointer;
    if (kind == "lineEnd") {
        pointer += "\r\n";
        QVERIFY(writeFile(folder + "/" + encoded.bodyFileName + "\r\n", encoded.body));
    } else if (kind == "upper") {
        pointer = encoded.hash.toUpper().toUtf8() + ".bin";
        QVERIFY(writeFile(folder + "/" + QString::fromUtf8(pointer), encoded.body));
    } else {
        QVERIFY(writeFile(folder + "/" + encoded.bodyFileName, encodeCatalogue(sampleCatalogue("Y")).body));
    }
    QVERIFY(writeFile(folder + "/info_v2.bin", pointer));

    auto updater = fixture->open({}, server.host());
    // Both years fail (this year's folder is empty), so the fall-back question follows.
    QCOMPARE(updater->startupMessages.size(), 0);
    QCOMPARE(updater->archiveQuestions, QList<bool>{false});
    QCOMPARE(updater->listedComponents, 0);
    QVERIFY(updater->started.catalogueMissing); // the window offers no search
}

void TestStartupCatalogue::archiveOutcomes_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("components");
    QTest::newRow("missing file") << "missing" << QStringList{"Fehler beim Lesen der Datei:"} << QStringList{} << false;
    QTest::newRow("another signature") << "signature" << QStringList{"Fehler beim Lesen der Datei:"}
                                       << QStringList{"Falsche Datei."} << false;
    QTest::newRow("damaged catalogue") << "catalogue" << QStringList{"Fehler beim Laden der Datei:"}
                                       << QStringList{"Fehler beim Laden des JSON-Dokuments."} << false;
    QTest::newRow("cut inside the records") << "truncated"
        << QStringList{"Fehler beim Laden der Datei:", "Fehler beim Laden der Datei:"}
        << QStringList{"Dateifehler.", "Fehler beim Laden des JSON-Dokuments."} << false;
    // Refused as a file that cannot be read, without waiting for a writer; the server catalogue stays.
    QTest::newRow("a FIFO") << "fifo" << QStringList{"Fehler beim Lesen der Datei:"}
                            << QStringList{"Keine reguläre Datei."} << true;
}

void TestStartupCatalogue::archiveOutcomes()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, texts);
    // A good server catalogue is loaded first; the archive's outcome decides what the window shows.
    QVERIFY(fixture::publish(server.yearFolder(thisYear + 1), sampleCatalogue("Server")));
    const QString archive = fixture->root.filePath("a.dat");
    if (kind == "signature") {
        QVERIFY(fixture::writeArchive(archive, 2029, sampleCatalogue("A")));
        QByteArray bytes = readFile(archive);
        bytes[10] = bytes[10] == 'a' ? 'b' : 'a';
        QVERIFY(writeFile(archive, bytes));
    } else if (kind == "catalogue") {
        OfflineArchiveWriter writer;
        QVERIFY(writer.open(archive, 2029));
        QVERIFY(writer.finish(compressBuffer("not binary json", 9)));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(archive).constData(), 0600), 0);
    } else if (kind == "truncated") {
        QVERIFY(fixture::writeArchive(archive, 2029, sampleCatalogue("A"), {{"body one", 0, 0}, {"body two", 0, 1}}));
        QByteArray bytes = readFile(archive);
        QVERIFY(writeFile(archive, bytes.left(150)));
    }
    QFETCH(QStringList, titles);
    QList<UpdateUi::Answer> answers;
    for (int i = 0; i < titles.size(); ++i)
        answers << UpdateUi::Answer::Ok;
    auto updater = fixture->open({"--offline", archive}, server.host(), answers);
    QCOMPARE(updater->startupTitles(), titles);
    QCOMPARE(updater->startupUnexpected, 0);
    if (!texts.isEmpty())
        QCOMPARE(updater->startupTexts(), texts);
    else
        QVERIFY(!updater->startupTexts().first().isEmpty()); // the file's own error text
    QFETCH(bool, components);
    const bool shown = !updater->started.catalogueMissing; // the window offers the search
    // Outcomes A and B keep the server catalogue; a damaged archive catalogue removes it.
    QCOMPARE(shown, kind == "missing" || kind == "signature" || components);
    QVERIFY(!updater->state.offlineLoaded);
}

void TestStartupCatalogue::archiveRecordsStaged()
{
    const QString archive = fixture->root.filePath("a.dat");
    const QJsonDocument catalogue = fixture::catalogue(QJsonArray{
        fixture::component("A", {}, {fixture::fileEntry("a", "same"), fixture::fileEntry("b", "x"),
                                     fixture::fileEntry("c", "same")}),
        fixture::component("B", {}, {fixture::fileEntry("empty", QByteArray())})});
    QVERIFY(fixture::writeArchive(archive, 2029, catalogue,
                                  {{"same", 0, 0}, {"same", 0, 2}, {QByteArray(), 1, 0}}));
    auto updater = fixture->open({"--offline", archive});
    const UpdaterState& state = updater->state;
    QCOMPARE(state.stagedFileMap.size(), 3);
    const QList<StagedFile> same = state.stagedFileMap.values(sha256Hex("same"));
    QCOMPARE(same.size(), 2);
    QVERIFY(same.at(0).offset != same.at(1).offset);
    QCOMPARE(readBody(state.stagingFile, same.at(0)), QByteArray("same"));
    QCOMPARE(readBody(state.stagingFile, same.at(1)), QByteArray("same"));
    QCOMPARE(state.stagedFileMap.values(sha256Hex(QByteArray())).first().length, qint64(0));
    QCOMPARE(countNeeded(state.stagedFileMap), 0);

    // No records: no staging file at all.
    const QString empty = fixture->root.filePath("empty.dat");
    QVERIFY(fixture::writeArchive(empty, 2029, sampleCatalogue("A")));
    updater.reset(); // the next run on the installation
    auto second = fixture->open({"--offline", empty});
    QVERIFY(!second->state.stagingFile);
    QVERIFY(second->state.offlineLoaded);
}

void TestStartupCatalogue::oversizedServerFiles_data()
{
    QTest::addColumn<QByteArray>("pointer");
    QTest::addColumn<qint64>("bodySize"); // of the file the pointer names; -1: none
    QTest::addColumn<QString>("refusedFile");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QStringList>("requested"); // every file of the year folders asked for
    const QString hugeName = sha256Hex("huge") + ".bin";
    const QStringList pointerOnly{"info_v2.bin"};
    QTest::newRow("pointer of 69 bytes") << QByteArray(69, 'a') << qint64(-1) << "info_v2.bin" << qint64(68)
                                         << pointerOnly;
    QTest::newRow("pointer of 100 MB") << QByteArray(100 << 20, 'a') << qint64(-1) << "info_v2.bin" << qint64(68)
                                       << pointerOnly;
    QTest::newRow("catalogue body above 64 MB") << hugeName.toUtf8() << maxCatalogueBodySize + 1 << hugeName
                                                << maxCatalogueBodySize << QStringList{"info_v2.bin", hugeName};
}

void TestStartupCatalogue::oversizedServerFiles()
{
    QFETCH(QByteArray, pointer);
    QFETCH(qint64, bodySize);
    QFETCH(QString, refusedFile);
    QFETCH(qint64, limit);
    // This year's folder is the last attempt, whose line the log keeps.
    const QString folder = server.yearFolder(thisYear);
    QVERIFY(writeFile(folder + "/info_v2.bin", pointer));
    if (bodySize >= 0) {
        QFile body(folder + "/" + QString::fromUtf8(pointer));
        QVERIFY(body.open(QIODevice::WriteOnly) && body.resize(bodySize)); // sparse
    }
    const int requestsBefore = server.accessLogLines().size();
    auto updater = fixture->open({}, server.host());
    // Refused like any failed download: no catalogue, the offline question follows.
    QCOMPARE(updater->startupMessages.size(), 0);
    QCOMPARE(updater->archiveQuestions, QList<bool>{false});
    QCOMPARE(updater->listedComponents, 0);
    QVERIFY(updater->ui.logVisible);
    const QString url = updateServerBaseUrl(server.host(), thisYear) + refusedFile;
    const QString line = "Fehler beim Laden der Infodatei: " + url
        + QStringLiteral(" Die Antwort des Servers ist größer als die erlaubten %1 Bytes.").arg(limit);
    QCOMPARE(updater->ui.logLines(), QStringList{line});
    QCOMPARE(updater->ui.errorLines(), QStringList{line});
    // A refused pointer is never sent back as a request.
    QFETCH(QStringList, requested);
    for (const QString& line : server.accessLogLines().mid(requestsBefore)) {
        const QString file = line.section(' ', 0, 0).section('/', -1);
        QVERIFY2(requested.contains(file), qPrintable(line.left(200)));
    }
}

void TestStartupCatalogue::certificateRefusalsNameTheReason_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<Reasons>("reasons");
    QTest::newRow("untrusted issuer")
        << 0 << Reasons{QSslError::UnableToGetLocalIssuerCertificate, QSslError::UnableToVerifyFirstCertificate};
    QTest::newRow("wrong host name") << 1 << Reasons{QSslError::HostNameMismatch};
}

void TestStartupCatalogue::certificateRefusalsNameTheReason()
{
    QFETCH(int, which);
    QFETCH(Reasons, reasons);
    const NginxServer& peer = which == 0 ? untrustedServer : wrongNameServer;
    QVERIFY(fixture::publish(peer.yearFolder(thisYear), sampleCatalogue("Server")));
    auto updater = fixture->open({}, peer.host());
    QCOMPARE(updater->startupMessages.size(), 0);
    QCOMPARE(updater->archiveQuestions, QList<bool>{false});
    const QString log = updater->ui.logLines().join('\n');
    const QString url = updateServerBaseUrl(peer.host(), thisYear) + "info_v2.bin";
    QVERIFY2(log.startsWith("Fehler beim Laden der Infodatei: " + url + " "), qPrintable(log));
    for (QSslError::SslError reason : reasons)
        QVERIFY2(log.contains(QSslError(reason).errorString()), qPrintable(log));
    // Verification is as strict as before: nothing was asked for over the refused connection.
    QCOMPARE(updater->listedComponents, 0);
    QCOMPARE(peer.accessLogLines(), QStringList());
}

void TestStartupCatalogue::archiveStagingFallsShort()
{
    const QByteArray body(300000, 'x');
    const QJsonDocument catalogue = fixture::catalogue(
        QJsonArray{fixture::component("A", {}, {fixture::fileEntry("big.dat", body)})});
    const QString archive = fixture->root.filePath("a.dat");
    QVERIFY(fixture::writeArchive(archive, 2029, catalogue, {{body, 0, 0}}));
    std::unique_ptr<UpdaterWithoutWindow> updater;
    {
        // A full temporary disk, as far as the staging file can tell.
        FileSizeCap cap(64 * 1024);
        QVERIFY(cap.ok());
        updater = fixture->open({"--offline", archive});
    }
    QCOMPARE(updater->startupMessages.size(), 0);
    UpdaterState& state = updater->state;
    // The catalogue is still read and shown, and the log says why the body is missing, as an error.
    QVERIFY(state.offlineLoaded);
    QCOMPARE(updater->listedComponents, 1);
    QVERIFY(state.stagedFileMap.isEmpty());
    QVERIFY(state.stagingFile);
    QVERIFY(updater->ui.logVisible);
    const QString line = "Fehler beim Schreiben der temporären Datei: "
        + QDir::toNativeSeparators(QDir::tempPath()) + " " + qt_error_string(EFBIG);
    const QString log = updater->ui.logLines().join('\n');
    QVERIFY2(log.endsWith(line), qPrintable(log));
    QVERIFY(!updater->ui.errorLines().isEmpty());
}

void TestStartupCatalogue::archiveBombsStayWithinTheCatalogue()
{
    // Two records unpack to 100 MiB each: one under a hash the catalogue gives 1000 bytes, one
    // under a hash the catalogue does not name. A third record is sound.
    const QByteArray named(1000, 'n');
    const QByteArray sound("a sound body");
    const QJsonDocument catalogue = fixture::catalogue(QJsonArray{fixture::component(
        "A", {}, {fixture::fileEntry("named.dat", named), fixture::fileEntry("sound.txt", sound)})});
    const QString archive = fixture->root.filePath("bomb.dat");
    OfflineArchiveWriter writer;
    QVERIFY(writer.open(archive, 2029));
    QVERIFY(writer.appendRecord(sha256Hex(named), 0, 0, fixture::zeroBomb()));
    QVERIFY(writer.appendRecord(sha256Hex("not in the catalogue"), 0, 5, fixture::zeroBomb()));
    QVERIFY(writer.appendRecord(sha256Hex(sound), 0, 1, compressBuffer(sound)));
    QVERIFY(writer.finish(encodeCatalogue(catalogue).body));

    QTemporaryDir temp;
    const QByteArray previousTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", temp.path().toLocal8Bit());
    // As an earlier run left it: the installation's lock file, which a run only locks.
    QVERIFY(writeFile(fixture->installFolder() + "kv_updater_2.lock", QByteArray()));
    const QStringList before = treeListing(fixture->root.path());
    const PeakMemory memory;
    auto updater = fixture->open({"--offline", archive});
    const qint64 rise = memory.riseKilobytes();
    qputenv("TMPDIR", previousTemp);

    QCOMPARE(updater->startupMessages.size(), 0);
    UpdaterState& state = updater->state;
    QVERIFY(state.offlineLoaded);
    QCOMPARE(state.stagedFileMap.size(), 2);
    QCOMPARE(state.stagedFileMap.value(sha256Hex(named)).length, qint64(0)); // refused: empty, as if damaged
    QVERIFY(!state.stagedFileMap.contains(sha256Hex("not in the catalogue")));
    QCOMPARE(readBody(state.stagingFile, state.stagedFileMap.value(sha256Hex(sound))), sound);
    QCOMPARE(state.stagingFile->size(), qint64(sound.size()));
    // Nothing but the staging file was written.
    QCOMPARE(treeListing(fixture->root.path()), before);
    const QString stagingName = QFileInfo(state.stagingFile->fileName()).fileName();
    for (const QString& entry : QDir(temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        QCOMPARE(entry, stagingName);
    if (builtWithAddressSanitizer() || !memory.available())
        QSKIP("peak memory is not meaningful here");
    QVERIFY2(rise < 32 * 1024, qPrintable(QString::number(rise)));
}

QTEST_MAIN(TestStartupCatalogue)
#include "tst_startupcatalogue.moc"
