/*
 * Runs runInstallation against a small installation folder and a four-file archive, with a
 * scripted user who answers each message box. Rows in two tables describe a setup, a change of the
 * user's choices, the answers, and the boxes expected in return. Each test calls openAndSearch
 * first, then applyChange, then queues the answers, and only then starts the run, because a change
 * counts only after a search and the boxes are answered while the run is going on. The refusals
 * test compares the state before and after a run that stops, and goesOn checks the files, the
 * version record and the bookkeeping after one that installs. The fixture, the calling process and
 * the user folders are shared members that init renews for each row.
 */
#include "install/installationrun.h"

#include "callerprocess.h"
#include "cataloguefixture.h"
#include "updaterwithoutwindow.h"
#include "userfolders.h"

#include <QDirIterator>
#include <algorithm>
#include <QtTest>

// Lets InstallResult be a column type in the test table, which addColumn and QFETCH require. It
// has to stand at file scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(InstallResult)

namespace {

// The texts here are compared character by character, line breaks included, and verifyButtons also
// uses them to tell questions from notices.
const QString betaText = QStringLiteral(
    "Wenn Sie die Beta-Version aktivieren, sollten Sie Buchhaltungsdokumente bis zum Ende des Beta-Tests nur "
    "in dieser Installation nutzen.\r\nDie Daten dürfen sicherheitshalber nicht mit Nicht-Beta-Versionen "
    "genutzt werden.\r\n\r\nWollen Sie den Vorgang wirklich fortsetzen?");
const QString settingsText = QStringLiteral(
    "Die Einstellungen wurden verändert, bitte suchen Sie erneut nach Updates.");
const QString conflictNotice = QStringLiteral(
    "Vor dem Start des Updates muss Kontovia beendet werden.\r\nBitte beenden Sie Kontovia und drücken Sie dann OK");
const QString conflictQuestion = QStringLiteral(
    "Vor dem Start des Updates muss Kontovia beendet werden.\r\nWollen Sie den Vorgang wirklich fortsetzen?");
// The year 2031 is the one openAndSearch writes into the archive, so both must change together.
const QString yearText = QStringLiteral(
    "Das Update installiert die Daten des Jahres '2031'.\r\n\r\nSofern Sie bisher mit einer älteren "
    "Jahresversion gearbeitet haben, ist evtl. ein kostenpflichtiges Update notwendig.\r\nSie finden in diesem "
    "Dialog unter 'Info' einen Link, unter dem Sie vorab abfragen können, ob Lizenzdaten für diese Version "
    "vorliegen.\r\n\r\nWollen Sie den Vorgang fortsetzen?");
// Expected in place of yearText in the row that selects edition 5.
const QString plainStartText = QStringLiteral("Wollen Sie das Update starten?");
const QString renameQuestion = QStringLiteral(
    "Die Tavonversion und die Salbri-Version benutzen voreingestellt einen anderen Datenordner als die "
    "Corvexversion.\r\nWollen Sie den Datenordner umbenennen?");
const QString bothFoldersQuestion = QStringLiteral(
    "Es wurden sowohl ein Datenordner für die Corvexversion als auch für die Salbri-Version gefunden,\r\n"
    "benennen Sie den Ordner bitte manuell um.\r\n\r\nWollen Sie fortfahren?");
const QString successText = QStringLiteral("Die Aktualisierung wurde erfolgreich durchgeführt.");

// Component indices of the test catalogue.
enum { ProgramComponent, HelpComponent, ElsterComponent, BetaComponent };

// Queues one reply per expected box, in the order the boxes appear: "oyo" presses OK, then Yes,
// then OK. A letter other than y or n counts as OK, so a typing error in a row is not reported
// here.
void answer(ScriptedUi& script, const QString& answers)
{
    for (QChar c : answers) {
        if (c == 'y')
            script.yes();
        else if (c == 'n')
            script.no();
        else
            script.ok();
    }
}

// A component's box checked or not, as the user leaves it.
void setChecked(UserChoice& choice, int component, bool checked)
{
    // Removing first keeps a component that is already checked from being listed twice.
    choice.components.removeAll(component);
    if (checked) {
        choice.components.append(component);
        // Sorting makes the list independent of the order of clicks. With 0, 1 and 2 checked,
        // taking out 1 gives 0, 2 and putting it back gives 0, 2, 1, which only the sort turns
        // back into 0, 1, 2.
        std::sort(choice.components.begin(), choice.components.end());
    }
}

// Questions offer exactly Yes and No, notices and results exactly OK.
void verifyButtons(const ScriptedUi& script)
{
    // A text missing from this list is expected to be a plain notice, so a new question text has
    // to be added here too.
    const QStringList questions{betaText, conflictQuestion, yearText, plainStartText, renameQuestion,
                                bothFoldersQuestion};
    for (const ScriptedUi::Seen& box : script.seen()) {
        const bool question = questions.contains(box.text);
        // A failing QCOMPARE leaves only this helper, not the test that called it, which is why
        // both tests ask currentTestFailed afterwards.
        QCOMPARE(box.kind, question ? QStringLiteral("question") : QStringLiteral("information"));
    }
}

// Everything a refused run must leave as it was.
struct Observed {
    // The time is kept beside the content so that a file rewritten with the same bytes still
    // counts as touched.
    QMap<QString, QPair<QByteArray, qint64>> files; // content and modification time by path
    QStringList needed;
    QStringList dataFolders;
    int installedEdition = 0;
    bool updateEnabled = false;
    QString log;
    QSet<int> snapshot;

    // Compares all seven fields. A field added to the struct but not here would be recorded
    // without ever failing a test.
    bool operator==(const Observed& o) const
    {
        return files == o.files && needed == o.needed && dataFolders == o.dataFolders
            && installedEdition == o.installedEdition && updateEnabled == o.updateEnabled && log == o.log
            && snapshot == o.snapshot;
    }
};

// Copies everything by value, so that the result taken before the run stays as it was while the
// run works on the same state and user interface.
Observed observe(const UpdaterState& state, const ScriptedUi& ui, const QString& installFolder,
                 const QString& documents)
{
    Observed o;
    // Hidden files are included so that a leftover of that kind is noticed. Folders themselves are
    // not listed, so an empty new folder would go unseen.
    for (QDirIterator it(installFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        o.files.insert(path, {readFile(path), QFileInfo(path).lastModified().toMSecsSinceEpoch()});
    }
    for (auto it = state.stagedFileMap.cbegin(); it != state.stagedFileMap.cend(); ++it) {
        // Each file still to be installed becomes a text of key, component index and file index,
        // so a changed index shows up as well as a changed flag.
        if (it.value().needed)
            o.needed << QString("%1/%2/%3").arg(it.key()).arg(it.value().componentIndex).arg(it.value().fileIndex);
    }
    // Only the folder names are taken, which is enough to notice a folder that was renamed or
    // created.
    o.dataFolders = QDir(documents).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    o.installedEdition = state.installedEdition;
    o.updateEnabled = ui.updateEnabled;
    o.log = ui.logLines().join('\n');
    o.snapshot = state.snapshotComponents;
    return o;
}

// The user's part while the "Konflikt:" notice is shown: closes the caller before pressing OK (the
// notice is shown after the first look, so the caller ends during the wait that follows OK).
class ClosesCallerOnConflict
{
public:
    // The callback keeps a reference to the caller and a pointer to this object, so the caller
    // must outlive it and the object must not be copied or moved.
    ClosesCallerOnConflict(const CallerProcess& caller, ScriptedUi& ui) : ui(ui)
    {
        ui.whileShown = [this, &caller](const UserMessage& message) {
            // The notice and the later question share the title "Konflikt:". The single OK button
            // tells them apart, so the caller is asked to close only at the notice.
            if (message.title == QLatin1String("Konflikt:") && message.buttons == UserMessage::Buttons::Ok) {
                caller.askToClose();
                ++requests;
            }
        };
    }
    // Takes the callback off again, since it would otherwise point to a destroyed object. The user
    // interface must therefore still exist at this point.
    ~ClosesCallerOnConflict() { ui.whileShown = nullptr; }
    int closeRequests() const { return requests; }

private:
    ScriptedUi& ui;
    int requests = 0;
};

} // namespace

class TestInstallationRun : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this once before the tests, and skips all of them if it fails.
    void initTestCase();
    // Qt Test calls this before each row of a table, not just once per test function, so no row
    // sees the files or choices of another.
    void init();

    void refusals_data();
    void refusals();
    void goesOn_data();
    void goesOn();

private:
    void addColumns();
    // Starts the updater on the test archive and runs the search, as the user would.
    std::unique_ptr<UpdaterWithoutWindow> openAndSearch(const QStringList& prepare, bool withBeta,
                                                        const QString& caller);
    void applyChange(UserChoice& choice, const QString& change);

    UserFolders user;
    std::unique_ptr<InstallationLayout> fixture;
    std::unique_ptr<CallerProcess> caller;
};

void TestInstallationRun::initTestCase()
{
    QVERIFY(user.apply());
}

void TestInstallationRun::init()
{
    user.reset();
    // The previous row's layout and caller live until they are replaced here, so a failed row's
    // folder is not gone the moment its test returns.
    fixture = std::make_unique<InstallationLayout>();
    caller = std::make_unique<CallerProcess>();
}

// Lays out the old files, starts the caller if one is wanted, opens the updater, sets the choices
// and searches. It returns null as soon as a step of the setup fails, so the tests must check the
// pointer before they use it.
std::unique_ptr<UpdaterWithoutWindow> TestInstallationRun::openAndSearch(const QStringList& prepare, bool withBeta,
                                                                         const QString& callerKind)
{
    // The order must match the component enum, whose values serve as positions in this list.
    const QList<QPair<QString, QByteArray>> files{
        {"kontovia.exe", "new program"}, {"hilfe/index.htm", "new help"},
        {"elster/eric.txt", "elster"}, {"beta/modul.txt", "beta"}};
    QJsonArray components;
    // Before the double colon, fixture means the namespace; with an arrow it means the member of
    // the same name.
    QList<fixture::Record> records;
    auto add = [&](const QString& name, const QJsonObject& extra, int file) {
        // The record has to be appended before the component, because the current size is the
        // index the component is about to get: 0 for the program, 1 for the help. The other way
        // round each index would be one too high.
        records.append({files.at(file).second, int(components.size()), 0});
        components.append(fixture::component(name, extra,
                                             QJsonArray{fixture::fileEntry(files.at(file).first, files.at(file).second)}));
    };
    // The calls must follow the order of the enum, as a component's index comes from its place in
    // the array. The beta component is last, so leaving it out shifts none of the others.
    add("Kontovia", {{"type", "exec"}, {"subtype", 3}}, ProgramComponent);
    add("Hilfe", {}, HelpComponent);
    add("ELSTER", {{"type", "elster"}, {"cert", false}}, ElsterComponent);
    if (withBeta)
        add("Beta-Modul", {{"beta", true}}, BetaComponent);
    const QString archive = fixture->root.filePath("update.dat");
    if (!fixture::writeArchive(archive, 2031, fixture::catalogue(components), records))
        return nullptr;

    const QString folder = fixture->installFolder();
    if (!prepare.contains("noProgram") && !writeFile(folder + "kontovia.exe", "old program"))
        return nullptr;
    if (!writeFile(folder + "hilfe/index.htm", "old help"))
        return nullptr;
    // This record has 1 as its third and fourth values. The row that uses it expects no beta
    // question, and a new record with 0 in third place and 1 still in fourth.
    if (prepare.contains("betaRecord") && !writeFile(folder + "versioninfo.dat", "2030\r\n3\r\n1\r\n1\r\n0"))
        return nullptr;
    if (prepare.contains("bothFolders")
        && !(QDir().mkpath(user.documents() + "Kontovia") && QDir().mkpath(user.documents() + "Kontovia Corvex")))
        return nullptr;

    QStringList options{"--offline", archive, "--product", "3"};
    // "running" and "closes" start the same process and pass its id alike; they part only in
    // goesOn, where "closes" makes the user end it.
    if (callerKind != "none") {
        if (!caller->start())
            return nullptr;
        options << "--processid" << caller->pidText();
    }
    auto updater = fixture->open(options);
    UserChoice& choice = updater->ui.userChoice;
    // Stops a row that wants the beta box checked in a catalogue that has no beta component.
    if (prepare.contains("betaOn")) {
        if (!withBeta)
            return nullptr; // no beta box to check
        choice.beta = true;
    }
    if (prepare.contains("noElster"))
        setChecked(choice, ElsterComponent, false);
    // Set before the search, so the edition belongs to the searched settings and does not count as
    // a change later, unlike the one in applyChange.
    if (prepare.contains("edition1"))
        choice.edition = 1;
    if (prepare.contains("edition5"))
        choice.edition = 5;

    // The two replies must be queued before the search, which shows two result boxes.
    updater->ui.ok().ok();
    searchAsTheWindow(*updater);
    // A search that shows other boxes, or leaves the update disabled, ends the row here, before a
    // run could give misleading results.
    if (updater->ui.titles() != QStringList{"Ergebnis:", "Ergebnis:"} || !updater->ui.updateEnabled)
        return nullptr;
    // Without this the two search results would stand at the head of the titles and texts that the
    // tests compare after the run.
    updater->ui.forgetMessages();
    return updater;
}

// Alters the choices after the search, so that they no longer match what was searched. An empty or
// unknown name changes nothing.
void TestInstallationRun::applyChange(UserChoice& choice, const QString& change)
{
    if (change == "edition")
        choice.edition = 5;
    else if (change == "beta")
        choice.beta = true;
    else if (change == "component")
        setChecked(choice, HelpComponent, false);
    else if (change == "changedBack") {
        // Both settings move away and return to their searched values, 3 being the product given
        // on the command line. The row expects the run to go on, so values must count and not the
        // fact that something was clicked.
        setChecked(choice, HelpComponent, false);
        choice.edition = 1;
        setChecked(choice, HelpComponent, true);
        choice.edition = 3;
    }
}

// Both tables begin with these seven columns and then add their own. The values of a row must
// follow the same order.
void TestInstallationRun::addColumns()
{
    QTest::addColumn<QStringList>("prepare");  // before the search
    QTest::addColumn<QString>("change");       // after the search
    QTest::addColumn<QString>("caller");       // none, running, closes
    QTest::addColumn<bool>("withBeta");
    QTest::addColumn<QString>("answers");      // y, n, o
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("texts");
}

void TestInstallationRun::refusals_data()
{
    addColumns();
    QTest::addColumn<InstallResult>("expected");
    const InstallResult refused = InstallResult::of(InstallResult::Outcome::Refused);
    const InstallResult changed = InstallResult::failed(InstallResult::FailReason::SettingsChanged);
    const QStringList none;
    QTest::newRow("beta checked and enabled, No")
        << QStringList{"betaOn"} << "" << "none" << true << "n"
        << QStringList{"Bestätigung:"} << QStringList{betaText} << refused;
    QTest::newRow("only the edition changed")
        << none << "edition" << "none" << true << "o" << QStringList{"Info:"} << QStringList{settingsText} << changed;
    // Two boxes are expected because the beta question comes before the notice about changed
    // settings, even though Yes cannot save this run.
    QTest::newRow("only the beta option changed")
        << none << "beta" << "none" << true << "yo"
        << QStringList{"Bestätigung:", "Info:"} << QStringList{betaText, settingsText} << changed;
    QTest::newRow("only one component changed")
        << none << "component" << "none" << true << "o" << QStringList{"Info:"} << QStringList{settingsText} << changed;
    QTest::newRow("start question, No")
        << none << "" << "none" << false << "n" << QStringList{"Bestätigung:"} << QStringList{yearText} << refused;
    // OK answers the notice, and No answers the question that follows when the caller has not
    // ended during the wait.
    QTest::newRow("caller still running after the wait, No")
        << none << "" << "running" << false << "on"
        << QStringList{"Konflikt:", "Konflikt:"} << QStringList{conflictNotice, conflictQuestion} << InstallResult::of(InstallResult::Outcome::ProgramRunning);
    // The user agrees to start and to rename, and refuses only at the third box, so even a late No
    // must leave files and folders untouched.
    QTest::newRow("both data folders, No")
        << QStringList{"edition1", "bothFolders"} << "" << "none" << false << "yyn"
        << QStringList{"Bestätigung:", "Bestätigung:", "Info:"}
        << QStringList{yearText, renameQuestion, bothFoldersQuestion} << refused;
}

void TestInstallationRun::refusals()
{
    QFETCH(QStringList, prepare);
    QFETCH(QString, change);
    QFETCH(QString, caller);
    QFETCH(bool, withBeta);
    QFETCH(QString, answers);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, texts);
    QFETCH(InstallResult, expected);

    auto updater = openAndSearch(prepare, withBeta, caller);
    QVERIFY(updater);
    UpdaterState& state = updater->state;
    ScriptedUi& script = updater->ui;
    applyChange(script.userChoice, change);
    // Taken after the change and before the run, so the change itself is not mistaken for an
    // effect of the run.
    const Observed before = observe(state, script, fixture->installFolder(), user.documents());
    // If nothing were waiting to be installed, an unchanged list afterwards would prove nothing.
    QVERIFY(!before.needed.isEmpty());

    answer(script, answers);
    const InstallResult result = runInstallation(state, script);
    forgetInstalled(state, result.installed); // as the window does
    QCOMPARE(script.titles(), titles);
    QCOMPARE(script.texts(), texts);
    QCOMPARE(script.unexpected(), 0);
    verifyButtons(script);
    if (QTest::currentTestFailed())
        return;
    // A failure here does not say which field differs.
    QVERIFY(observe(state, script, fixture->installFolder(), user.documents()) == before);
    // No row of this table starts with a version record, so one found now could only come from the
    // refused run.
    QVERIFY(!QFileInfo::exists(fixture->installFolder() + "versioninfo.dat"));
    QCOMPARE(int(result.outcome), int(expected.outcome));
    QCOMPARE(int(result.reason), int(expected.reason));
}

void TestInstallationRun::goesOn_data()
{
    addColumns();
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("programReplaced");
    const QStringList none;
    // The first value is the archive's year and the second the edition; the rows below differ from
    // this record in the second, third or fourth value.
    const QByteArray plain("2031\r\n3\r\n0\r\n0\r\n0");
    QTest::newRow("no processid")
        << none << "" << "none" << true << "yo" << QStringList{"Bestätigung:", "Ergebnis:"}
        << QStringList{yearText, successText} << plain << true;
    QTest::newRow("caller closes within the wait")
        << none << "" << "closes" << true << "oyo" << QStringList{"Konflikt:", "Bestätigung:", "Ergebnis:"}
        << QStringList{conflictNotice, yearText, successText} << plain << true;
    QTest::newRow("caller still running after the wait, Yes")
        << none << "" << "running" << true << "oyyo"
        << QStringList{"Konflikt:", "Konflikt:", "Bestätigung:", "Ergebnis:"}
        << QStringList{conflictNotice, conflictQuestion, yearText, successText} << plain << true;
    // The caller is running and its id is passed, yet no conflict box is expected, because the
    // folder holds no kontovia.exe.
    QTest::newRow("no installed program file compared")
        << QStringList{"noProgram"} << "" << "running" << true << "yo" << QStringList{"Bestätigung:", "Ergebnis:"}
        << QStringList{yearText, successText} << plain << true;
    QTest::newRow("changed and changed back")
        << none << "changedBack" << "none" << true << "yo" << QStringList{"Bestätigung:", "Ergebnis:"}
        << QStringList{yearText, successText} << plain << true;
    QTest::newRow("beta checked and enabled, Yes")
        << QStringList{"betaOn"} << "" << "none" << true << "yyo"
        << QStringList{"Bestätigung:", "Bestätigung:", "Ergebnis:"} << QStringList{betaText, yearText, successText}
        << QByteArray("2031\r\n3\r\n0\r\n1\r\n0") << true;
    QTest::newRow("beta locked on: no question")
        << QStringList{"betaRecord"} << "" << "none" << true << "yo" << QStringList{"Bestätigung:", "Ergebnis:"}
        << QStringList{yearText, successText} << QByteArray("2031\r\n3\r\n0\r\n1\r\n0") << true;
    QTest::newRow("no beta option")
        << none << "" << "none" << false << "yo" << QStringList{"Bestätigung:", "Ergebnis:"}
        << QStringList{yearText, successText} << plain << true;
    // The second value of the record becomes 5, and kontovia.exe keeps its old content although
    // the run succeeds.
    QTest::newRow("edition 5: plain start question")
        << QStringList{"edition5"} << "" << "none" << false << "yo" << QStringList{"Bestätigung:", "Ergebnis:"}
        << QStringList{plainStartText, successText} << QByteArray("2031\r\n5\r\n0\r\n0\r\n0") << false;
    // With ELSTER unchecked the third value is 1, where the rows that install that component
    // expect 0.
    QTest::newRow("no elster component selected: certificate flag stays set")
        << QStringList{"noElster"} << "" << "none" << false << "yo" << QStringList{"Bestätigung:", "Ergebnis:"}
        << QStringList{yearText, successText} << QByteArray("2031\r\n3\r\n1\r\n0\r\n0") << true;
}

void TestInstallationRun::goesOn()
{
    QFETCH(QStringList, prepare);
    QFETCH(QString, change);
    QFETCH(QString, caller);
    QFETCH(bool, withBeta);
    QFETCH(QString, answers);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, texts);
    QFETCH(QByteArray, record);
    QFETCH(bool, programReplaced);

    auto updater = openAndSearch(prepare, withBeta, caller);
    QVERIFY(updater);
    UpdaterState& state = updater->state;
    ScriptedUi& script = updater->ui;
    applyChange(script.userChoice, change);

    answer(script, answers);
    // Declared after the updater, so it is destroyed first and can still reach the user interface.
    // Inside this function it hides the member of the same name.
    std::unique_ptr<ClosesCallerOnConflict> user;
    if (caller == "closes")
        user = std::make_unique<ClosesCallerOnConflict>(*this->caller, script);
    const InstallResult result = runInstallation(state, script);
    forgetInstalled(state, result.installed); // as the window does
    QCOMPARE(script.titles(), titles);
    QCOMPARE(script.texts(), texts);
    QCOMPARE(script.unexpected(), 0);
    verifyButtons(script);
    if (QTest::currentTestFailed())
        return;
    if (user) {
        // One request means the notice appeared once; a repeated notice would raise the count.
        QCOMPARE(user->closeRequests(), 1);
        QVERIFY(this->caller->waitUntilEnded());
    }
    // Answering Yes continues the installation beside the running caller, which must not be ended
    // by it.
    if (caller == "running")
        QVERIFY(this->caller->isRunning());

    const QString folder = fixture->installFolder();
    QCOMPARE(readFile(folder + "versioninfo.dat"), record);
    QCOMPARE(readFile(folder + "hilfe/index.htm"), QByteArray("new help"));
    // Without an old program the file is simply new, whatever the column says; otherwise
    // programReplaced decides which content is expected.
    QCOMPARE(readFile(folder + "kontovia.exe"),
             prepare.contains("noProgram") ? QByteArray("new program")
                                           : QByteArray(programReplaced ? "new program" : "old program"));
    // Relies on forgetInstalled above, which is given the files the run reports as installed.
    QCOMPARE(countNeeded(state.stagedFileMap), 0);
    QVERIFY(!script.updateEnabled);
    QCOMPARE(int(result.outcome), int(InstallResult::Outcome::Installed));
}

// The moc file included next is needed because the class with Q_OBJECT is declared in this source
// file and not in a header.
QTEST_MAIN(TestInstallationRun)
#include "tst_installationrun.moc"
