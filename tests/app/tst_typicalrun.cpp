#include "callerprocess.h"
#include "core/sha256.h"
#include "install/winhelpers.h"
#include "modalscript.h"
#include "nginxserver.h"
#include "builder/packagebuilder.h"
#include "testsupport.h"
#include "userfolders.h"
#include "windowfixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDate>
#include <QDirIterator>
#include <QEvent>
#include <QMessageBox>
#include <QtTest>

namespace {

// The user's part while the "Konflikt:" notice is on screen: closes the caller before pressing OK
// (the notice is shown after the first look, so the caller ends during the wait that follows OK).
class ClosesCallerOnConflict : public QObject
{
public:
    explicit ClosesCallerOnConflict(const CallerProcess& caller) : caller(caller) { qApp->installEventFilter(this); }
    ~ClosesCallerOnConflict() override { qApp->removeEventFilter(this); }
    int closeRequests() const { return requests; }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            auto* box = qobject_cast<QMessageBox*>(object);
            if (box && box->windowTitle() == QLatin1String("Konflikt:") && !box->button(QMessageBox::Yes)) {
                caller.askToClose();
                ++requests;
            }
        }
        return false;
    }

private:
    const CallerProcess& caller;
    int requests = 0;
};

} // namespace

// The main job end to end: a release built into update files, served over HTTPS from next year's
// folder, found by the search and installed while the calling application is asked to close.
class TestTypicalRun : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void searchAndInstall();

private:
    bool buildRelease(const QString& release, int year);

    NginxServer server;
    UserFolders user;
    WindowFixture fixture;
};

void TestTypicalRun::initTestCase()
{
    QVERIFY(user.apply());
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(trustServerCa(server, &error), qPrintable(error));
}

void TestTypicalRun::cleanupTestCase()
{
    server.stop();
}

bool TestTypicalRun::buildRelease(const QString& release, int year)
{
    const QString configuration = fixture.root.filePath("builder.xml");
    const QByteArray xml = "<updater_document trgdir=\"unused\" year=\"" + QByteArray::number(year)
        + "\" version=\"" + QByteArray::number(year) + ".1\">\n"
          "  <main_info os=\"\">Kontovia " + QByteArray::number(year) + "</main_info>\n"
          "  <group name=\"Kontovia\" version=\"" + QByteArray::number(year) + ".1\" type=\"exec\" subtype=\"3\""
          " os=\"\" bit64=\"0\" srcdir=\"" + QFile::encodeName(release) + "\"/>\n"
          "</updater_document>\n";
    if (!writeFile(configuration, xml))
        return false;
    BuildOptions options;
    options.targetFolder = server.yearFolder(year);
    options.archivePath = QString();
    QString archive;
    return buildUpdateFiles(configuration, archive, options);
}

void TestTypicalRun::searchAndInstall()
{
    const int nextYear = QDate::currentDate().year() + 1;
    const QString release = fixture.root.filePath("release");
    const QList<QPair<QString, QByteArray>> files{
        {"kontovia.exe", "Kontovia " + QByteArray::number(nextYear)},
        {"hilfe/buchen.htm", "<p>Buchen " + QByteArray::number(nextYear) + "</p>"},
        {"lib/kvcore.dll", "core unchanged"},
        {"lizenz.txt", "Lizenz unverändert"}};
    int hour = 0;
    QList<QDateTime> modifiedTimes;
    for (const auto& file : files) {
        QVERIFY(writeFile(release + "/" + file.first, file.second));
        const QDateTime modified(QDate(2024, 5, 6), QTime(7, 8, 9).addSecs(3600 * hour++), Qt::UTC);
        QVERIFY(setFileTimes(release + "/" + file.first, FileKind::File, QDateTime(), modified, modified.addDays(-2)));
        modifiedTimes.append(modified);
    }
    QVERIFY(buildRelease(release, nextYear));

    // The installation one folder above the updater's folder holds last year's release: two files
    // differ; the unchanged ones have the release's times, as the last installation set them.
    const QString installation = fixture.installFolder();
    for (int i = 0; i < files.size(); ++i) {
        QVERIFY(writeFile(installation + files.at(i).first, files.at(i).second));
        QVERIFY(setFileTimes(installation + files.at(i).first, FileKind::File, QDateTime(), modifiedTimes.at(i),
                             modifiedTimes.at(i)));
    }
    QVERIFY(writeFile(installation + "kontovia.exe", "Kontovia " + QByteArray::number(nextYear - 1)));
    QVERIFY(writeFile(installation + "hilfe/buchen.htm", "<p>Buchen alt</p>"));
    // Leftovers of older releases that every installation removes.
    QVERIFY(writeFile(installation + "ericapi.dll", "old ERiC"));
    QVERIFY(writeFile(installation + "plugins/platforms/qwindows.dll", "old plugin"));

    CallerProcess caller;
    QVERIFY(caller.start());
    auto script = std::make_unique<ModalScript>();
    auto window = fixture.open({"--product", "3", "--processid", caller.pidText()}, server.host());
    QCOMPARE(script->seen().size(), 0);
    UpdaterState& state = window->updaterState();
    WindowControls& controls = window->controls();
    QCOMPARE(state.catalogueYear, nextYear);
    QCOMPARE(controls.editionSelector->currentData().toInt(), 3);

    // "Nach Updates suchen": the two differing bodies are fetched, verified and staged.
    const qint64 total = files.at(0).second.size() + files.at(1).second.size();
    const QString found = QStringLiteral("2 Datei(en) (%1 MB) können aktualisiert werden.")
                              .arg(QString::number(double(total) / 1000000.0, 'g', 6));
    script->ok().ok();
    controls.searchButton->click();
    QCOMPARE(script->texts(), (QStringList{"Es sind keine Fehler aufgetreten.", found}));
    script.reset();
    QVERIFY(controls.logView->toPlainText().contains(found));
    for (int i : {0, 1})
        QCOMPARE(server.requestCount("/kvb_update/" + QString::number(nextYear) + "/"
                                     + sha256Hex(files.at(i).second) + ".bin"), 1);
    QVERIFY(controls.updateButton->isEnabled());

    // "Update starten": Kontovia is asked to close, ends during the wait, the start question follows.
    ModalScript run;
    run.ok().yes().ok();
    ClosesCallerOnConflict userClosesKontovia(caller);
    controls.updateButton->click();
    QCOMPARE(run.titles(), (QStringList{"Konflikt:", "Bestätigung:", "Ergebnis:"}));
    QCOMPARE(run.texts().last(), QStringLiteral("Die Aktualisierung wurde erfolgreich durchgeführt."));
    QCOMPARE(run.unexpected(), 0);
    QCOMPARE(userClosesKontovia.closeRequests(), 1);
    QVERIFY(caller.waitUntilEnded());

    // Both files replaced with the release's bodies and times (times first: reading moves the access
    // time); the rest untouched.
    QMap<QString, CatalogueEntry> entries;
    for (const CatalogueEntry& entry : state.catalogue.component(0).entries)
        entries.insert(entry.targetPath, entry);
    for (int i : {0, 1}) {
        const QString target = installation + files.at(i).first;
        const CatalogueEntry entry = entries.value(files.at(i).first);
        QCOMPARE(QFileInfo(target).lastModified().toUTC(), modifiedTimes.at(i));
        QCOMPARE(QFileInfo(target).lastModified().toSecsSinceEpoch(), entry.times.modified.toSecsSinceEpoch());
        QCOMPARE(QFileInfo(target).lastRead().toSecsSinceEpoch(), entry.times.accessed.toSecsSinceEpoch());
    }
    for (const auto& file : files)
        QCOMPARE(readFile(installation + file.first), file.second);
    QCOMPARE(readFile(installation + "versioninfo.dat"), QByteArray::number(nextYear) + "\r\n3\r\n1\r\n0\r\n0");
    QVERIFY(!QFileInfo::exists(installation + "ericapi.dll"));
    QVERIFY(!QFileInfo::exists(installation + "plugins"));
    QVERIFY(controls.logView->toPlainText().contains("2 Datei(en) wurden aktualisiert."));
    QVERIFY(!controls.updateButton->isEnabled());
    QCOMPARE(state.installedEdition, 3);
}

QTEST_MAIN(TestTypicalRun)
#include "tst_typicalrun.moc"
