#include "cataloguefixture.h"

#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

struct Target {
    QString path;
    QByteArray oldBody; // null: the target does not exist before the run
    QByteArray newBody;
};

} // namespace

// Kills the writing of an installation at random moments: every target must afterwards hold
// either its old or its new content, never a part of one.
class TestInstallKill : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void killedAtRandomMoments();
    void killedWhileWritingTheRecord_data();
    void killedWhileWritingTheRecord();
    void killedAtTheReplaceLeavesNothingAfterTheNextRun();
    void killedAtTheReleaseRecordLeavesNothingAfterTheNextRun();
    void killedAtRandomMomentsThenTakenBack_data();
    void killedAtRandomMomentsThenTakenBack();

private:
    void resetInstallation();
    bool startChild(QProcess& child, const QStringList& faults = {});
    qint64 writingMicroseconds();
    // Every file of the installation but the updater's own, with its body.
    QMap<QString, QByteArray> installedBodies() const;
    // Runs the child to its end in a mode of KV_CHILD_MODE; its exit code, -1 when it crashed.
    int runChild(const QString& mode);
    QString install() const { return root.path() + "/install/"; }
    QString temporaryFolder() const { return root.path() + "/tmp"; }
    QStringList temporaryEntries() const;
    QStringList installedFiles() const;

    QTemporaryDir root;
    QList<Target> targets;
    QString archive;
};

void TestInstallKill::initTestCase()
{
    QVERIFY(QDir().mkpath(root.path() + "/install/updater"));
    QVERIFY(QDir().mkpath(temporaryFolder()));
    QVERIFY(QDir().mkpath(root.path() + "/runtime"));
    QVERIFY(QFile::setPermissions(root.path() + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const int size = 3 << 20;
    // No target below "plugins": every run removes that folder before it writes (obsolete plugins).
    targets = {{"kontovia.exe", noise(size, 1), noise(size, 2)},
               {"lib/kvcore.dll", noise(size, 3), noise(size + 4096, 4)},
               {"lib/kvdata.dll", noise(size + 4096, 5), noise(size, 6)},
               {"modules/export.dll", noise(size, 7), noise(size, 8)},
               {"settings.ini", QByteArray("old=1\n"), QByteArray()},
               {"new.dll", QByteArray(), noise(size, 9)}};
    QJsonArray data;
    QList<fixture::Record> records;
    for (const Target& target : targets) {
        records.append({target.newBody, 0, data.size()});
        data.append(fixture::fileEntry(target.path, target.newBody));
    }
    archive = root.filePath("update.dat");
    QVERIFY(fixture::writeArchive(archive, 2031, fixture::catalogue(QJsonArray{fixture::component("C", {}, data)}),
                                  records));
}

// Everything but the updater goes, whatever an earlier killed run left.
void TestInstallKill::resetInstallation()
{
    const QFileInfoList entries = QDir(install()).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() == "updater")
            continue;
        if (entry.isDir() && !entry.isSymLink())
            QVERIFY(QDir(entry.filePath()).removeRecursively());
        else
            QVERIFY(QFile::remove(entry.filePath()));
    }
    for (const Target& target : qAsConst(targets)) {
        QFile::remove(install() + target.path);
        if (!target.oldBody.isNull())
            QVERIFY(writeFile(install() + target.path, target.oldBody));
    }
}

QStringList TestInstallKill::temporaryEntries() const
{
    return QDir(temporaryFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// Every file below the installation but the updater's and its undo store's, as relative paths.
QStringList TestInstallKill::installedFiles() const
{
    QStringList files;
    QDirIterator it(install(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(install()).relativeFilePath(it.next());
        if (!path.startsWith("updater/") && !path.startsWith("kv_undo.kvnew/"))
            files.append(path);
    }
    files.sort();
    return files;
}

QMap<QString, QByteArray> TestInstallKill::installedBodies() const
{
    QMap<QString, QByteArray> bodies;
    for (const QString& file : installedFiles()) {
        if (file != "kv_updater_2.lock")
            bodies.insert(file, readFile(install() + file));
    }
    return bodies;
}

// How long an undisturbed run's writing lasts, in microseconds.
qint64 TestInstallKill::writingMicroseconds()
{
    resetInstallation();
    QProcess reference;
    if (!startChild(reference))
        return -1;
    QElapsedTimer writing;
    writing.start();
    if (!reference.waitForFinished(120000) || reference.exitCode() != 0)
        return -1;
    return qBound<qint64>(1000, writing.nsecsElapsed() / 1000, 60000000);
}

int TestInstallKill::runChild(const QString& mode)
{
    QProcess child;
    if (!startChild(child, {"KV_CHILD_MODE=" + mode}) && child.state() == QProcess::NotRunning)
        return -1;
    if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}

// faults: variables for the preloaded fault shim ("NAME=value").
bool TestInstallKill::startChild(QProcess& child, const QStringList& faults)
{
    // A temporary folder of its own, which must be empty however the child ends; Qt's runtime
    // folder would be made there otherwise.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", temporaryFolder());
    environment.insert("XDG_RUNTIME_DIR", root.path() + "/runtime");
    for (const QString& fault : faults)
        environment.insert(fault.section('=', 0, 0), fault.section('=', 1));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(KV_WRITER_CHILD), {archive, install() + "updater"});
    if (!child.waitForStarted(60000))
        return false;
    if (environment.contains("KV_CHILD_MODE"))
        return true; // it writes nothing of its own, it takes back or only starts
    // Start-up (window, archive) is over once the child announces the writing.
    while (!child.canReadLine()) {
        if (!child.waitForReadyRead(60000))
            return false;
    }
    return child.readLine() == "writing\n";
}

void TestInstallKill::killedAtRandomMoments()
{
    // An undisturbed run first: it shows the child works and how long its writing lasts.
    resetInstallation();
    QProcess reference;
    QVERIFY(startChild(reference));
    QElapsedTimer writing;
    writing.start();
    QVERIFY(reference.waitForFinished(120000));
    const qint64 writingMicroseconds = qBound<qint64>(1000, writing.nsecsElapsed() / 1000, 60000000);
    QCOMPARE(reference.exitStatus(), QProcess::NormalExit);
    QCOMPARE(reference.exitCode(), 0);
    for (const Target& target : qAsConst(targets))
        QCOMPARE(readFile(install() + target.path), target.newBody);
    QCOMPARE(temporaryEntries(), QStringList());

    for (int round = 0; round < 40; ++round) {
        resetInstallation();
        QProcess child;
        QVERIFY(startChild(child));
        const unsigned long delay = QRandomGenerator::global()->bounded(quint32(writingMicroseconds));
        QThread::usleep(delay);
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(60000));
        for (const Target& target : qAsConst(targets)) {
            const QString path = install() + target.path;
            const bool exists = QFileInfo::exists(path);
            const QByteArray content = readFile(path);
            const bool isOld = target.oldBody.isNull() ? !exists : content == target.oldBody;
            const bool isNew = exists && content == target.newBody;
            QVERIFY2(isOld || isNew, qPrintable(QString("round %1, %2 after %3 us: %4 bytes")
                                                    .arg(round).arg(target.path).arg(delay).arg(content.size())));
        }
        // The staging file goes with the killed process.
        QVERIFY2(temporaryEntries().isEmpty(), qPrintable(QString("round %1: %2").arg(round).arg(temporaryEntries().join(' '))));
    }
}

void TestInstallKill::killedWhileWritingTheRecord_data()
{
    QTest::addColumn<QByteArray>("policy");
    // The undo store's journal is written first then; without the store the record is.
    QTest::newRow("with the undo store") << QByteArray();
    QTest::newRow("without (KeepUndo=0)") << QByteArray("KeepUndo=0\n");
}

void TestInstallKill::killedWhileWritingTheRecord()
{
    if (!qgetenv("LD_PRELOAD").contains("faultshim"))
        QSKIP("needs the preloaded fault shim");
    QFETCH(QByteArray, policy);
    // The child dies at the run's first write into the installation.
    const QByteArray oldRecord("2030\r\n2\r\n0\r\n1\r\n0");
    resetInstallation();
    QVERIFY(writeFile(install() + "versioninfo.dat", oldRecord));
    const QString policyPath = root.filePath("policy/update-policy.conf");
    QFile::remove(policyPath);
    if (!policy.isEmpty()) {
        // A policy file counts only while nobody else may write it or its folder.
        QVERIFY(writeFile(policyPath, policy));
        const QFile::Permissions mine = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        QVERIFY(QFile::setPermissions(policyPath, mine));
        QVERIFY(QFile::setPermissions(root.filePath("policy"), mine | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
    }
    const QString marker = QFileInfo(install()).canonicalFilePath() + "/";
    QProcess child;
    QVERIFY(startChild(child, {"KV_FAULT_OPS=kill", "KV_FAULT_MARKER=" + marker, "KV_POLICY_FILE=" + policyPath}));
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(readFile(install() + "versioninfo.dat"), oldRecord);
    QCOMPARE(QFileInfo::exists(install() + "kv_undo.kvnew"), policy.isEmpty());
    for (const Target& target : qAsConst(targets)) {
        if (!target.oldBody.isNull())
            QCOMPARE(readFile(install() + target.path), target.oldBody);
    }
    QCOMPARE(QDir(install()).entryList(QDir::Files | QDir::Hidden | QDir::System).join(' '),
             QStringLiteral("kontovia.exe kv_updater_2.lock settings.ini versioninfo.dat"));
    QCOMPARE(temporaryEntries(), QStringList());
}

// A run killed between giving its new file a name and the rename leaves that file beside the
// target; the next run takes it over, so nothing stays behind for good.
void TestInstallKill::killedAtTheReplaceLeavesNothingAfterTheNextRun()
{
    if (!qgetenv("LD_PRELOAD").contains("faultshim"))
        QSKIP("needs the preloaded fault shim");
    resetInstallation();
    const QString marker = QFileInfo(install()).canonicalFilePath() + "/";
    QProcess killed;
    QVERIFY(startChild(killed, {"KV_FAULT_OPS=dieonmove", "KV_FAULT_MARKER=" + marker}));
    QVERIFY(killed.waitForFinished(60000));
    QCOMPARE(killed.exitStatus(), QProcess::CrashExit);

    QProcess next;
    QVERIFY(startChild(next));
    QVERIFY(next.waitForFinished(120000));
    QCOMPARE(next.exitStatus(), QProcess::NormalExit);
    QCOMPARE(next.exitCode(), 0);
    // The lock file of the runs stays; it holds nothing.
    QStringList expected{"versioninfo.dat", "kv_updater_2.lock"};
    for (const Target& target : qAsConst(targets)) {
        QCOMPARE(readFile(install() + target.path), target.newBody);
        expected.append(target.path);
    }
    expected.sort();
    QCOMPARE(installedFiles().join(' '), expected.join(' '));
    QCOMPARE(temporaryEntries(), QStringList());
}

// A signed run killed at the rename of its release record: the files are in place, the record is
// not, and the next run, even one that records nothing, removes what the killed write left.
void TestInstallKill::killedAtTheReleaseRecordLeavesNothingAfterTheNextRun()
{
    if (!qgetenv("LD_PRELOAD").contains("faultshim"))
        QSKIP("needs the preloaded fault shim");
    resetInstallation();
    QProcess killed;
    QVERIFY(startChild(killed, {"KV_FAULT_OPS=dieonmove", "KV_FAULT_MARKER=releaseinfo.dat",
                                "KV_CHILD_VERIFIED_RELEASE=20310101000000"}));
    QVERIFY(killed.waitForFinished(60000));
    QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
    for (const Target& target : qAsConst(targets))
        QCOMPARE(readFile(install() + target.path), target.newBody);
    QVERIFY(!QFileInfo::exists(install() + "releaseinfo.dat"));

    QProcess next;
    QVERIFY(startChild(next));
    QVERIFY(next.waitForFinished(120000));
    QCOMPARE(next.exitStatus(), QProcess::NormalExit);
    QCOMPARE(next.exitCode(), 0);
    QCOMPARE(QDir(install()).entryList({"releaseinfo.dat*"}, QDir::AllEntries | QDir::Hidden | QDir::System),
             QStringList());
    QCOMPARE(temporaryEntries(), QStringList());
}

void TestInstallKill::killedAtRandomMomentsThenTakenBack_data()
{
    QTest::addColumn<bool>("allOrNothing");
    QTest::newRow("killed, then --undo") << false;
    QTest::newRow("killed while all or nothing, then the next start") << true;
}

// Killed at random moments, the run is taken back afterwards: by an undo, or, when it was to be
// all or nothing, by the next start alone. Every file then has its old body again and no new one
// stays; only a run killed after it had recorded its end stays installed, completely.
void TestInstallKill::killedAtRandomMomentsThenTakenBack()
{
    QFETCH(bool, allOrNothing);
    const qint64 duration = writingMicroseconds();
    QVERIFY(duration > 0);
    int completed = 0;
    for (int round = 0; round < 30; ++round) {
        resetInstallation();
        const QMap<QString, QByteArray> before = installedBodies();
        QProcess child;
        QVERIFY(startChild(child, {allOrNothing ? "KV_CHILD_ALL_OR_NOTHING=1" : "KV_CHILD_ALL_OR_NOTHING=0"}));
        const unsigned long delay = QRandomGenerator::global()->bounded(quint32(duration));
        QThread::usleep(delay);
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(60000));
        const QString moment = QString("round %1, killed after %2 us").arg(round).arg(delay);
        const int taken = runChild(allOrNothing ? "start" : "undo");
        // 3: killed before the run had begun its journal, so before it changed anything.
        QVERIFY2(taken == 0 || (!allOrNothing && taken == 3), qPrintable(moment + QString(": %1").arg(taken)));
        const QMap<QString, QByteArray> after = installedBodies();
        if (allOrNothing && after != before) {
            ++completed;
            for (const Target& target : qAsConst(targets))
                QVERIFY2(readFile(install() + target.path) == target.newBody, qPrintable(moment + " " + target.path));
            continue;
        }
        QVERIFY2(after == before, qPrintable(moment + ": " + QStringList(after.keys()).join(' ')));
        QCOMPARE(temporaryEntries(), QStringList());
    }
    QVERIFY2(completed < 30, "every run had ended before it was killed");
}

QTEST_MAIN(TestInstallKill)
#include "tst_installkill.moc"
