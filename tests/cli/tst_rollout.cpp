#include "nginxserver.h"
#include "core/sha256.h"
#include "install/winhelpers.h"
#include "packages/rolloutstatement.h"
#include "releasekeys.h"
#include "clijsonfields.h"
#include "clirun.h"
#include "testsupport.h"
#include "userfolders.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <unistd.h>

namespace {

// One machine: its identity and its own installation, with the CLI linked in.
struct Machine {
    QByteArray identity;
    QString root;
    QString folder() const { return root + "/install/"; }
    QString executable() const { return root + "/install/updater/kv_updater_2_cli"; }
};

struct MachineRun {
    RunResult result;
    QJsonObject json;
    QJsonObject rollout() const { return json.value("catalogue").toObject().value("rollout").toObject(); }
    QString release() const { return json.value("catalogue").toObject().value("release").toString(); }
};

QByteArray programBody(quint64 release)
{
    return "Kontovia, Release " + QByteArray::number(release);
}

// The program's time in the release and, once installed, in the installation.
QDateTime programTime(quint64 release)
{
    return QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(qint64(release % 100000000ull));
}

bool writeProgram(const QString& path, quint64 release)
{
    return writeFile(path, programBody(release))
        && setFileTimes(path, FileKind::File, QDateTime(), programTime(release), programTime(release));
}

QByteArray identityOf(int machine)
{
    return sha256Hex("machine " + QByteArray::number(machine)).left(32).toLatin1();
}

} // namespace

// A staged rollout against the real builder, the real CLI and nginx. Release A is published to
// every machine; release B is built with --rollout 0 and its share then set with --set-rollout,
// as a vendor does it, while many machines (each its own machine identity and installation) run
// the CLI at each step.
class TestRollout : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void stagedRollout();
    void refusedShares_data();
    void refusedShares();
    void earlyOptIn_data();
    void earlyOptIn();
    void builderRefusesWhatCannotWork_data();
    void builderRefusesWhatCannotWork();

private:
    bool build(quint64 release, const QStringList& extra);
    RunResult builder(const QStringList& arguments) const;
    bool setShare(const QString& percent) const;
    bool makeMachine(int index, Machine* machine, quint64 installed);
    QList<MachineRun> runMachines(const QList<Machine>& machines, const QStringList& arguments = {},
                                  const QByteArray& policy = QByteArray()) const;
    // The machines from firstIndex on whose place in the release's rollout lies in [from, to).
    QList<int> machinesPlaced(quint64 release, int from, int to, int count, int firstIndex);
    QString yearPath(const QString& name) const { return year + name; }
    void checkOlderUpdatersSeeA();
    // The release "info_v2.sig" names (its release number, bytes 54 to 61): what every machine outside a rollout gets.
    quint64 stableRelease() const { return qFromBigEndian<quint64>(readFile(yearPath("info_v2.sig")).mid(54, 8).constData()); }

    UserFolders user;
    NginxServer server;
    QTemporaryDir work;
    ReleaseKeyPair key;
    QString year;       // the year folder, ending with "/"
    int catalogueYear = 0;
    QByteArray pointerOfA;
    QByteArray statementOfA;
    QList<Machine> fleet;
    int nextMachine = 0;
    const quint64 releaseA = 20270101000000ull;
    const quint64 releaseB = 20270201000000ull;
    const quint64 releaseC = 20270301000000ull;
    QByteArray olderShare;   // release C's rollout file at 60 %
    static constexpr int fleetSize = 200;
};

void TestRollout::initTestCase()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    QVERIFY(user.apply());
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(makeReleaseKeyPair(work.filePath("release.pem"), &key, &error), qPrintable(error));
    catalogueYear = QDate::currentDate().year() + 1;
    year = server.yearFolder(catalogueYear) + "/";
    QVERIFY(build(releaseA, {}));
    pointerOfA = readFile(yearPath("info_v2.bin"));
    statementOfA = readFile(yearPath("info_v2.sig"));
    QCOMPARE(pointerOfA.size(), 68);
    for (int i = 0; i < fleetSize; ++i) {
        Machine machine;
        QVERIFY(makeMachine(i, &machine, releaseA));
        fleet.append(machine);
    }
    nextMachine = fleetSize;
}

void TestRollout::cleanupTestCase()
{
    server.stop();
}

RunResult TestRollout::builder(const QStringList& arguments) const
{
    return runProgram(QStringLiteral(KV_BIN_DIR "/kv_update_builder"), arguments,
                      QProcessEnvironment::systemEnvironment());
}

bool TestRollout::build(quint64 release, const QStringList& extra)
{
    const QString source = work.filePath(QStringLiteral("release%1").arg(release));
    const QString configuration = source + ".xml";
    const QByteArray y = QByteArray::number(catalogueYear);
    const QByteArray xml = "<updater_document trgdir=\"unused\" year=\"" + y + "\" version=\"" + y + ".1\">\n"
          "  <group name=\"Kontovia\" version=\"" + y + ".1\" type=\"exec\" subtype=\"3\" os=\"\" bit64=\"0\""
          " srcdir=\"" + QFile::encodeName(source) + "\"/>\n"
          "</updater_document>\n";
    if (!writeProgram(source + "/kontovia.exe", release) || !writeFile(configuration, xml))
        return false;
    const RunResult result = builder(QStringList{"--conf", configuration, "--target", year, "--no-archive",
                                                 "--sign-key", key.privateKeyPath, "--release-number",
                                                 QString::number(release)} + extra);
    if (result.exitCode != 0)
        qWarning().noquote() << result.err;
    return result.exitCode == 0;
}

bool TestRollout::setShare(const QString& percent) const
{
    const RunResult result = builder({"--set-rollout", percent, "--target", year, "--sign-key", key.privateKeyPath});
    if (result.exitCode != 0)
        qWarning().noquote() << result.err;
    return result.exitCode == 0;
}

// The release installed: its files, no release record yet.
bool TestRollout::makeMachine(int index, Machine* machine, quint64 installed)
{
    machine->identity = identityOf(index);
    machine->root = work.filePath(QStringLiteral("machine%1").arg(index));
    const QString folder = machine->folder();
    // A hard link: two hundred copies of the program would only cost time.
    return QDir().mkpath(folder + "updater")
        && ::link(QFile::encodeName(QStringLiteral(KV_CLI)).constData(), QFile::encodeName(machine->executable()).constData()) == 0
        && writeProgram(folder + "kontovia.exe", installed)
        && writeFile(folder + "versioninfo.dat", QByteArray::number(catalogueYear) + "\r\n3\r\n1\r\n0\r\n0");
}

QList<int> TestRollout::machinesPlaced(quint64 release, int from, int to, int count, int firstIndex)
{
    QList<int> found;
    for (int i = firstIndex; found.size() < count; ++i) {
        const int place = rolloutPlace(identityOf(i), release);
        if (place >= from && place < to)
            found.append(i);
    }
    return found;
}

// Runs the machines' CLIs with --json, four at a time; policy: the policy file's text, empty for none.
QList<MachineRun> TestRollout::runMachines(const QList<Machine>& machines, const QStringList& arguments,
                                           const QByteArray& policy) const
{
    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        base.remove(QString::fromLatin1(name));
    base.insert("KV_UPDATE_SERVER_HOST", server.host());
    base.insert("KV_EXTRA_CA_BUNDLE", server.caCertificatePath());
    base.insert("KV_TRUSTED_KEYS", key.publicKeyBase64());
    QList<MachineRun> runs;
    for (int first = 0; first < machines.size(); first += 4) {
        std::vector<std::unique_ptr<QProcess>> processes;
        for (int i = first; i < qMin(first + 4, machines.size()); ++i) {
            QProcessEnvironment environment = base;
            environment.insert("KV_MACHINE_ID", QString::fromLatin1(machines.at(i).identity));
            const QString policyPath = machines.at(i).root + "/etc/update-policy.conf";
            QFile::remove(policyPath);
            if (!policy.isEmpty())
                writeFile(policyPath, policy);
            environment.insert("KV_POLICY_FILE", policyPath);
            processes.push_back(std::make_unique<QProcess>());
            processes.back()->setProcessEnvironment(environment);
            processes.back()->start(machines.at(i).executable(), QStringList{"--json"} + arguments);
        }
        for (const auto& process : processes) {
            MachineRun run;
            if (waitForNormalEnd(*process, 120000, &run.result.err)) {
                run.result.exitCode = process->exitCode();
                run.result.out = QString::fromUtf8(process->readAllStandardOutput());
                run.result.err = QString::fromUtf8(process->readAllStandardError());
            }
            run.json = QJsonDocument::fromJson(run.result.out.toUtf8()).object();
            runs.append(run);
        }
    }
    return runs;
}

// What an older updater reads, "info_v2.bin" and "info_v2.sig", still names release A, byte for
// byte; and a copy of the folder without the files only this updater reads gives A to a machine
// whose place lies in every share.
void TestRollout::checkOlderUpdatersSeeA()
{
    QCOMPARE(readFile(yearPath("info_v2.bin")), pointerOfA);
    QCOMPARE(readFile(yearPath("info_v2.sig")), statementOfA);
    NginxServer older;
    QString error;
    QVERIFY2(older.start(&error), qPrintable(error));
    const QString olderYear = older.yearFolder(catalogueYear) + "/";
    for (const QString& name : QDir(year).entryList(QDir::Files)) {
        if (name != nextPointerFileName() && name != nextStatementFileName() && name != rolloutStatementFileName())
            QVERIFY(QFile::copy(yearPath(name), olderYear + name));
    }
    Machine machine;
    const int index = machinesPlaced(releaseB, 0, 100, 1, nextMachine).first();
    nextMachine = index + 1;
    QVERIFY(makeMachine(index, &machine, releaseA));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KV_UPDATE_SERVER_HOST", older.host());
    environment.insert("KV_EXTRA_CA_BUNDLE", older.caCertificatePath());
    environment.insert("KV_TRUSTED_KEYS", key.publicKeyBase64());
    environment.insert("KV_MACHINE_ID", QString::fromLatin1(machine.identity));
    const RunResult result = runProgram(machine.executable(), {"--json"}, environment);
    QVERIFY2(result.exitCode == 10, qPrintable(result.err));
    QCOMPARE(readFile(machine.folder() + "kontovia.exe"), programBody(releaseA));
    older.stop();
}

void TestRollout::stagedRollout()
{
    QVERIFY(build(releaseB, {"--rollout", "0"}));
    // The build leaves A's pointer and statement and adds the three files of the rollout.
    checkOlderUpdatersSeeA();
    for (const QString& name : {nextPointerFileName(), nextStatementFileName(), rolloutStatementFileName()})
        QVERIFY2(QFileInfo::exists(yearPath(name)), qPrintable(name));

    const QHash<QString, clijson::Field> fields = clijson::documentedFields();
    QVERIFY(fields.contains("catalogue.rollout.machine"));
    // Which machines are on B after each step, and why each says it is or is not.
    QSet<int> onB;
    QSet<int> inShareBefore;
    const QString a = QString::number(releaseA);
    const QString b = QString::number(releaseB);
    for (const QString& percent : QStringList{"0", "10", "50"}) {
        if (percent != "0")
            QVERIFY(setShare(percent));
        const int share = percent.toInt() * 100;
        const QList<MachineRun> runs = runMachines(fleet);
        QSet<int> inShare;
        for (int i = 0; i < fleet.size(); ++i) {
            const MachineRun& run = runs.at(i);
            const QJsonObject rollout = run.rollout();
            // The document with its rollout is as docs/cli-json.md describes it.
            QStringList faults;
            clijson::validate(fields, QString(), run.json, &faults);
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
            const bool in = rolloutPlace(fleet.at(i).identity, releaseB) < share;
            QVERIFY2(run.result.exitCode == (in && !onB.contains(i) ? 0 : 10), qPrintable(run.result.err));
            QCOMPARE(rollout.value("release").toString(), b);
            QCOMPARE(rollout.value("share").toInt(), share);
            QCOMPARE(rollout.value("place").toInt(), rolloutPlace(fleet.at(i).identity, releaseB));
            QCOMPARE(run.release(), in ? b : a);
            QCOMPARE(readFile(fleet.at(i).folder() + "kontovia.exe"), programBody(in ? releaseB : releaseA));
            if (in) {
                inShare.insert(i);
                onB.insert(i);
                QCOMPARE(rollout.value("machine").toString(), QString("inShare"));
                QVERIFY2(run.result.err.contains("Das Release " + b + " wird schrittweise verteilt (" + percent
                                                 + " %); dieser Rechner gehört dazu."), qPrintable(run.result.err));
            } else {
                QCOMPARE(rollout.value("machine").toString(), share == 0 ? QString("halted") : QString("later"));
                const QString line = share == 0
                    ? QString("Das Release " + b + " ist angehalten; dieser Rechner bleibt beim bisherigen Release.")
                    : QString("Das Release " + b + " wird schrittweise verteilt (" + percent + " %); dieser Rechner erhält es später.");
                QVERIFY2(run.result.err.contains(line), qPrintable(run.result.err));
            }
        }
        // Within a few points of the share, and no machine that was in is out now.
        const double installedPercent = 100.0 * onB.size() / fleet.size();
        QVERIFY2(qAbs(installedPercent - percent.toDouble()) <= 5.0, qPrintable(QString::number(installedPercent)));
        QVERIFY((inShareBefore - inShare).isEmpty());
        inShareBefore = inShare;
        checkOlderUpdatersSeeA();
    }
    QVERIFY(onB.size() > 0 && onB.size() < fleet.size());

    // Halt: no machine gets B any more, and those that have it keep their files.
    QVERIFY(setShare("0"));
    const QList<MachineRun> halted = runMachines(fleet);
    for (int i = 0; i < fleet.size(); ++i) {
        const bool has = onB.contains(i);
        QVERIFY2(halted.at(i).result.exitCode == 10, qPrintable(halted.at(i).result.err));
        QCOMPARE(readFile(fleet.at(i).folder() + "kontovia.exe"), programBody(has ? releaseB : releaseA));
        QCOMPARE(halted.at(i).rollout().value("machine").toString(), has ? QString("installed") : QString("halted"));
        QCOMPARE(halted.at(i).release(), has ? b : a);
        if (has)
            QVERIFY2(halted.at(i).result.err.contains("Das Release " + b + " ist angehalten; dieser Rechner hat es bereits und behält es."),
                     qPrintable(halted.at(i).result.err));
    }
    checkOlderUpdatersSeeA();

    // Every machine: B is the release, the rollout files are gone, an older updater gets B too.
    const QByteArray pointerOfB = readFile(yearPath(nextPointerFileName()));
    QVERIFY(setShare("100"));
    QCOMPARE(readFile(yearPath("info_v2.bin")), pointerOfB);
    for (const QString& name : {nextPointerFileName(), nextStatementFileName(), rolloutStatementFileName()})
        QVERIFY2(!QFileInfo::exists(yearPath(name)), qPrintable(name));
    const QList<MachineRun> everyone = runMachines(fleet);
    for (int i = 0; i < fleet.size(); ++i) {
        QVERIFY2(everyone.at(i).result.exitCode == (onB.contains(i) ? 10 : 0), qPrintable(everyone.at(i).result.err));
        QCOMPARE(readFile(fleet.at(i).folder() + "kontovia.exe"), programBody(releaseB));
        QCOMPARE(everyone.at(i).release(), b);
        // No rollout is in progress: the document says so.
        QVERIFY(everyone.at(i).json.value("catalogue").toObject().value("rollout").isNull());
    }
}

// What a server could make of the files is refused: the older share at 60 % played back to a
// machine that saw 20 %, a share raised by hand; and, for a machine within the share, the rollout
// pointed at another catalogue or at another release's statement. The machine stays where it is,
// with the red line of a refusal.
void TestRollout::refusedShares_data()
{
    QTest::addColumn<QString>("tampering");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("inShare");   // the machine's place lies within 20 %: it loads the rolled-out release
    QTest::newRow("older share played back") << "replay" << "Die Verteilung ist älter als eine bereits gesehene (wieder eingespielt)." << false;
    QTest::newRow("share raised to 100 %") << "raise" << "Die Signatur ist ungültig." << false;
    QTest::newRow("another catalogue") << "pointer" << "Die Signatur gehört zu einer anderen Datei." << true;
    QTest::newRow("another release's statement") << "statement" << "Die Verteilung gehört zu einem anderen Release." << true;
}

void TestRollout::refusedShares()
{
    QFETCH(QString, tampering);
    QFETCH(QString, line);
    QFETCH(bool, inShare);
    if (!QFileInfo::exists(yearPath(rolloutStatementFileName()))) {
        // Release C, at 60 % first and then back at 20 %.
        QVERIFY(build(releaseC, {"--rollout", "60"}));
        olderShare = readFile(yearPath(rolloutStatementFileName()));
        QVERIFY(setShare("20"));
    }
    const QByteArray stablePointer = readFile(yearPath("info_v2.bin"));
    const quint64 stable = stableRelease();
    Machine machine;
    const int index = inShare ? machinesPlaced(releaseC, 0, 2000, 1, nextMachine).first()
                              : machinesPlaced(releaseC, 2000, 6000, 1, nextMachine).first();
    nextMachine = index + 1;
    QVERIFY(makeMachine(index, &machine, stable));
    if (!inShare) {
        // It is outside 20 %, and notes the share it saw.
        const MachineRun seen = runMachines({machine}).first();
        QVERIFY2(seen.result.exitCode == 10, qPrintable(seen.result.err));
        QCOMPARE(seen.rollout().value("machine").toString(), QString("later"));
    }

    const QStringList names{rolloutStatementFileName(), nextPointerFileName(), nextStatementFileName()};
    QMap<QString, QByteArray> published;
    for (const QString& name : names)
        published.insert(name, readFile(yearPath(name)));
    if (tampering == "replay") {
        QVERIFY(writeFile(yearPath(rolloutStatementFileName()), olderShare));
    } else if (tampering == "raise") {
        QByteArray bytes = published.value(rolloutStatementFileName());
        bytes[61] = char(0x27);   // 0x2710: 100 %
        bytes[62] = char(0x10);
        QVERIFY(writeFile(yearPath(rolloutStatementFileName()), bytes));
    } else if (tampering == "pointer") {
        QVERIFY(writeFile(yearPath(nextPointerFileName()), stablePointer));
    } else {
        QVERIFY(writeFile(yearPath(nextPointerFileName()), stablePointer));
        QVERIFY(writeFile(yearPath(nextStatementFileName()), readFile(yearPath("info_v2.sig"))));
    }
    const MachineRun refused = runMachines({machine}).first();
    for (const QString& name : names)
        QVERIFY(writeFile(yearPath(name), published.value(name)));
    QVERIFY2(refused.result.exitCode == 5, qPrintable(refused.result.err));
    QVERIFY2(refused.result.err.contains("Fehler beim Prüfen der Verteilung:") || refused.result.err.contains("Fehler beim Prüfen der Signatur:"),
             qPrintable(refused.result.err));
    QVERIFY2(refused.result.err.contains(line), qPrintable(refused.result.err));
    QCOMPARE(refused.json.value("outcome").toString(), QString("catalogueRefused"));
    QCOMPARE(readFile(machine.folder() + "kontovia.exe"), programBody(stable));
}

void TestRollout::earlyOptIn_data()
{
    QTest::addColumn<QString>("percent");
    QTest::addColumn<bool>("early");
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QString>("machine");      // the document's rollout.machine
    QTest::addColumn<QString>("refusal");      // the policy's line, if any
    QTest::newRow("early") << "20" << true << QByteArray() << "early" << QString();
    QTest::newRow("early, allowed by policy") << "20" << true << QByteArray("AllowEarlyRollout=1\n") << "early" << QString();
    QTest::newRow("early, forbidden by policy") << "20" << true << QByteArray("AllowEarlyRollout=0\n") << "later"
        << "Richtlinie AllowEarlyRollout: --early wird nicht beachtet.";
    QTest::newRow("not early") << "20" << false << QByteArray() << "later" << QString();
    QTest::newRow("early, but halted") << "0" << true << QByteArray() << "halted" << QString();
}

// An administrator takes a machine in before its turn; a policy can forbid it, and a halt holds it.
void TestRollout::earlyOptIn()
{
    QFETCH(QString, percent);
    QFETCH(bool, early);
    QFETCH(QByteArray, policy);
    QFETCH(QString, machine);
    QFETCH(QString, refusal);
    if (!QFileInfo::exists(yearPath(rolloutStatementFileName())))
        QVERIFY(build(releaseC, {"--rollout", percent}));
    else
        QVERIFY(setShare(percent));
    const int index = machinesPlaced(releaseC, 6000, 10000, 1, nextMachine).first();
    nextMachine = index + 1;
    Machine fresh;
    const quint64 stable = stableRelease();
    QVERIFY(makeMachine(index, &fresh, stable));
    const MachineRun run = runMachines({fresh}, early ? QStringList{"--early"} : QStringList(), policy).first();
    // The catalogue's part only: the validation asks every policy value that docs/cli-json.md lists.
    QStringList faults;
    clijson::validate(clijson::documentedFields(), "catalogue", run.json.value("catalogue"), &faults);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    const bool taken = machine == "early";
    QVERIFY2(run.result.exitCode == (taken ? 0 : 10), qPrintable(run.result.err));
    QCOMPARE(run.rollout().value("machine").toString(), machine);
    QCOMPARE(readFile(fresh.folder() + "kontovia.exe"), programBody(taken ? releaseC : stable));
    QCOMPARE(run.release(), QString::number(taken ? releaseC : stable));
    const QJsonArray refused = run.json.value("policy").toObject().value("refused").toArray();
    QCOMPARE(refused.size(), refusal.isEmpty() ? 0 : 1);
    if (!refusal.isEmpty()) {
        QCOMPARE(refused.first().toString(), refusal);
        QVERIFY(run.result.err.contains(refusal));
    }
    if (taken)
        QVERIFY2(run.result.err.contains("dieser Rechner erhält es vorzeitig (--early)."), qPrintable(run.result.err));
}

void TestRollout::builderRefusesWhatCannotWork_data()
{
    QTest::addColumn<QStringList>("arguments");   // "%target" and "%key" stand for a fresh folder and the key
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("no rollout to change") << QStringList{"--set-rollout", "50", "--target", "%target", "--sign-key", "%key"}
        << 1 << "no release is being rolled out";
    QTest::newRow("share above 100") << QStringList{"--set-rollout", "101", "--target", "%target", "--sign-key", "%key"}
        << 2 << "--set-rollout needs a share from 0 to 100";
    QTest::newRow("change without a key") << QStringList{"--set-rollout", "50", "--target", "%target"}
        << 2 << "--set-rollout needs --target";
    QTest::newRow("rollout without a key") << QStringList{"--conf", "%conf", "--target", "%target", "--rollout", "10"}
        << 2 << "--rollout needs a signing key";
    QTest::newRow("rollout without a release before") << QStringList{"--conf", "%conf", "--target", "%target", "--no-archive",
                                                                     "--sign-key", "%key", "--rollout", "10"}
        << 1 << "a rollout needs the release before it";
}

void TestRollout::builderRefusesWhatCannotWork()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir target;
    for (QString& argument : arguments) {
        argument.replace("%target", target.path());
        argument.replace("%key", key.privateKeyPath);
        argument.replace("%conf", work.filePath(QStringLiteral("release%1.xml").arg(releaseA)));
    }
    const RunResult result = builder(arguments);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.err));
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    // Nothing that an updater would read was written.
    for (const QString& name : {QString("info_v2.bin"), QString("info_v2.sig"), rolloutStatementFileName()})
        QVERIFY(!QFileInfo::exists(target.filePath(name)));
}

QTEST_GUILESS_MAIN(TestRollout)
#include "tst_rollout.moc"
