/*
 * Drives runStartup() without a window and checks the StartupResult it returns together with the
 * UpdaterState it fills. init() gives each test, and each data row, a fresh folder tree, state and
 * valid archive for 2031; the tests then choose the catalogue source, damage the archive or add a
 * version record. ScriptedUi stands in for the dialogs and records the messages shown, while the
 * question for an archive goes through the separate chooseArchive callback.
 */
#include "install/startup.h"

#include "cataloguefixture.h"
#include "scriptedui.h"
#include "testsupport.h"
#include "transfer/downloader.h"

#include <QDate>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The start-up without a window: what it reads, where it takes the catalogue from and what it
// hands back to the window or the run without one.
class TestStartupFlow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void catalogueSource_data();
    void catalogueSource();
    void damagedArchive();
    void recordAndProductValue();

private:
    QString archivePath() const { return root->filePath("update.dat"); }

    // The three depend on each other in this order: state works with a network manager obtained
    // through owner, and its paths lie below root. cleanup() therefore releases them from last to
    // first.
    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<QObject> owner;
    std::unique_ptr<UpdaterState> state;
};

void TestStartupFlow::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(root->filePath("install/updater")));
    owner = std::make_unique<QObject>();
    state = std::make_unique<UpdaterState>();
    // The program sits in install/updater, so the installation is the folder above it, where
    // recordAndProductValue() puts versioninfo.dat.
    state->executableFolder = root->filePath("install/updater");
    // Nothing listens there: every server attempt fails at once.
    state->serverHost = QStringLiteral("127.0.0.1:9");
    state->network = sharedAccessManager(owner.get());
    const QJsonDocument catalogue = fixture::catalogue({fixture::component("Kontovia")});
    // A fixed year of 2031 lets the tests tell a catalogue year taken from the archive from the
    // current year used without one.
    QVERIFY(fixture::writeArchive(archivePath(), 2031, catalogue));
}

void TestStartupFlow::cleanup()
{
    state.reset();
    owner.reset();
    root.reset();
}

void TestStartupFlow::catalogueSource_data()
{
    QTest::addColumn<bool>("archiveInsteadOfServer");
    QTest::addColumn<bool>("archiveNamed");
    QTest::addColumn<bool>("archiveChosen");
    QTest::addColumn<int>("questions");     // how often the window is asked for an archive
    QTest::addColumn<bool>("serverAsked");  // the last attempt's red line in the log
    QTest::addColumn<bool>("archiveRead");
    // The archive is named, yet the server is still tried first and leaves its error line; the
    // archive is then read without a question.
    QTest::newRow("window, archive named: server first, archive wins") << false << true << false << 0 << true << true;
    QTest::newRow("window, server unreachable, archive chosen") << false << false << true << 1 << true << true;
    QTest::newRow("window, server unreachable, none chosen") << false << false << false << 1 << true << false;
    // With ArchiveInsteadOfServer no server attempt is made, so the log stays empty.
    QTest::newRow("without a window, archive named: no server") << true << true << false << 0 << false << true;
    QTest::newRow("without a window, no archive: the server") << true << false << false << 0 << true << false;
}

void TestStartupFlow::catalogueSource()
{
    QFETCH(bool, archiveInsteadOfServer);
    QFETCH(bool, archiveNamed);
    QFETCH(bool, archiveChosen);
    QFETCH(int, questions);
    QFETCH(bool, serverAsked);
    QFETCH(bool, archiveRead);
    if (archiveNamed)
        state->offlineArchivePath = archivePath();
    StartupOptions options;
    options.source = archiveInsteadOfServer ? CatalogueSource::ArchiveInsteadOfServer
                                            : CatalogueSource::ServerThenArchive;
    int asked = 0;
    // Without a window the callback stays unset, so asked can only remain 0 in those rows.
    if (!archiveInsteadOfServer) {
        options.chooseArchive = [&](bool refused) {
            ++asked;
            // The condition reads as (!refused && archiveChosen). After a refused archive the
            // callback answers with an empty path, which counts as choosing none, so the same file
            // is not offered again.
            return !refused && archiveChosen ? archivePath() : QString();
        };
    }
    ScriptedUi ui;
    const StartupResult result = runStartup(*state, ui, options);

    QCOMPARE(asked, questions);
    QCOMPARE(result.archiveRead, archiveRead);
    // The two are opposites for the sound archive used here; damagedArchive() shows a case where
    // both are true.
    QCOMPARE(result.catalogueMissing, !archiveRead);
    QVERIFY(!result.archiveDamaged);
    QVERIFY(!result.stagingFailed);
    QCOMPARE(state->offlineLoaded, archiveRead);
    QCOMPARE(state->catalogueYear, archiveRead ? 2031 : QDate::currentDate().year());
    // However many server attempts were made, they leave a single line, and its detail names the
    // current year.
    QCOMPARE(result.log.size(), serverAsked ? 1 : 0);
    if (serverAsked) {
        QVERIFY(result.log.at(0).isError());
        QCOMPARE(result.log.at(0).label, QStringLiteral("Fehler beim Laden der Infodatei:"));
        QVERIFY2(result.log.at(0).detail1.contains(QString::number(QDate::currentDate().year())),
                 qPrintable(result.log.at(0).detail1));
    }
    QCOMPARE(ui.seen().size(), 0);
}

void TestStartupFlow::damagedArchive()
{
    QVERIFY(writeFile(archivePath(), "no archive at all"));
    state->offlineArchivePath = archivePath();
    StartupOptions options;
    options.source = CatalogueSource::ArchiveInsteadOfServer;
    ScriptedUi ui;
    ui.ok();
    const StartupResult result = runStartup(*state, ui, options);
    // archiveRead is true although the file is no archive: it tells that the archive was the
    // source taken, and archiveDamaged tells how that went. Callers need both flags.
    QVERIFY(result.archiveRead);
    QVERIFY(result.archiveDamaged);
    QVERIFY(result.catalogueMissing);
    QCOMPARE(ui.ids(), QList<MessageId>{MessageId::OfflineArchive});
    QCOMPARE(ui.texts(), QStringList{"Falsche Datei."});
    QCOMPARE(ui.unexpected(), 0);
}

void TestStartupFlow::recordAndProductValue()
{
    // The lines are year, edition, certificate flag, beta flag and 64-bit flag, here edition 1, no
    // certificate, beta on, 64-bit on.
    QVERIFY(writeFile(root->filePath("install/versioninfo.dat"), "2030\r\n1\r\n0\r\n1\r\n1"));
    state->offlineArchivePath = archivePath();
    StartupOptions options;
    options.source = CatalogueSource::ArchiveInsteadOfServer;
    ScriptedUi ui;
    StartupResult result = runStartup(*state, ui, options);
    QCOMPARE(result.record.installedEdition, 1);
    QCOMPARE(result.record.preselectedEdition, 1);
    QVERIFY(result.record.editionKnown);
    QCOMPARE(result.record.certificateFlag, 0);
    QCOMPARE(result.record.betaFlag, 1);
    QVERIFY(result.record.bit64);
    QCOMPARE(state->installedEdition, 1);

    // The record still says edition 1, but a product value of 5 takes precedence, both for the
    // preselection and for the edition kept in the state.
    options.productValue = QStringLiteral("5");
    result = runStartup(*state, ui, options);
    QCOMPARE(result.record.preselectedEdition, 5);
    QCOMPARE(state->installedEdition, 5);
    QVERIFY(result.record.editionKnown);
}

QTEST_GUILESS_MAIN(TestStartupFlow)
#include "tst_startupflow.moc"
