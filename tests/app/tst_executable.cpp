#include "cataloguefixture.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

// Starts the real updater executable headless, from its build folder and from a copied folder.
class TestExecutable : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void modeOneEndsWithAReason_data();
    void modeOneEndsWithAReason();
    void comesUpAndClosesCleanly_data();
    void comesUpAndClosesCleanly();
    void platformPluginComesFromOwnFolder();

private:
    QString copyUpdater(const QString& folder, bool withPlatformPlugin);
    QProcessEnvironment environment() const;
    QStringList temporaryEntries() const;
    QStringList openStagingFiles(qint64 pid) const;

    QTemporaryDir temp;
    QString archive;
};

void TestExecutable::initTestCase()
{
    archive = temp.filePath("offline.dat");
    const QJsonArray entries{fixture::fileEntry("body.txt", "body")};
    QVERIFY(fixture::writeArchive(archive, 2031, fixture::catalogue(QJsonArray{fixture::component("A", {}, entries)}),
                                  {{"body", 0, 0}}));
    QDir().mkpath(temp.filePath("tmp"));
    // Qt would make its runtime folder in the temporary folder, which must hold nothing afterwards.
    QDir().mkpath(temp.filePath("runtime"));
    QVERIFY(QFile::setPermissions(temp.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

QProcessEnvironment TestExecutable::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KV_UPDATE_SERVER_HOST", "127.0.0.1:1"); // refused at once
    env.insert("TMPDIR", temp.filePath("tmp"));
    env.insert("XDG_RUNTIME_DIR", temp.filePath("runtime"));
    env.remove("QT_PLUGIN_PATH");
    return env;
}

QStringList TestExecutable::temporaryEntries() const
{
    return QDir(temp.filePath("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// The files of the temporary folder the process holds open, named or not (Linux shows a removed
// or unnamed file as "<folder>/<name or #inode> (deleted)").
QStringList TestExecutable::openStagingFiles(qint64 pid) const
{
    const QString folder = QFileInfo(temp.filePath("tmp")).canonicalFilePath() + "/";
    const QString descriptors = QStringLiteral("/proc/%1/fd").arg(pid);
    QStringList open;
    for (const QString& name : QDir(descriptors).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[4096] = {};
        const QByteArray link = QFile::encodeName(descriptors + "/" + name);
        if (::readlink(link.constData(), target, sizeof target - 1) > 0 && QFile::decodeName(target).startsWith(folder))
            open << QFile::decodeName(target);
    }
    return open;
}

QString TestExecutable::copyUpdater(const QString& folder, bool withPlatformPlugin)
{
    const QString target = temp.filePath(folder);
    QDir().mkpath(target + "/imageformats");
    QFile::copy(KV_BIN_DIR "/kv_updater_2", target + "/kv_updater_2");
    QFile::copy(KV_BIN_DIR "/imageformats/libqico.so", target + "/imageformats/libqico.so");
    if (withPlatformPlugin)
        QFile::copy(KV_BIN_DIR "/libqoffscreen.so", target + "/libqoffscreen.so");
    return target + "/kv_updater_2";
}

void TestExecutable::modeOneEndsWithAReason_data()
{
    QTest::addColumn<QString>("configuration");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorLine");
    QTest::newRow("configuration missing") << "missing.xml" << 2 << "Die Konfigurationsdatei wurde nicht gefunden: ";
    // No target folder: the build fails.
    QTest::newRow("build failed") << "notarget.xml" << 1 << "Die Updatedateien konnten nicht erstellt werden: ";
}

// A build script sees why mode 1 ended: a line on standard error, and a status that is not success.
void TestExecutable::modeOneEndsWithAReason()
{
    QFETCH(QString, configuration);
    QFETCH(int, exitCode);
    QFETCH(QString, errorLine);
    QVERIFY(writeFile(temp.filePath("notarget.xml"), "<updater_document trgdir=\"\" year=\"2031\" version=\"t\"/>"));
    const QString path = temp.filePath(configuration);
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(KV_BIN_DIR "/kv_updater_2", {"--mode", "1", "--conf", path});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(errors.split('\n').contains(errorLine + path), qPrintable(errors));
}

void TestExecutable::comesUpAndClosesCleanly_data()
{
    QTest::addColumn<bool>("copied");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signal");
    QTest::newRow("build folder") << false << "2" << SIGTERM;
    QTest::newRow("copied updater folder") << true << "2" << SIGTERM;
    // Mode 3 searches during start-up and waits in its result box when the signal comes.
    QTest::newRow("signal while a start-up box is open") << true << "3" << SIGTERM;
    // Killed, the process cleans up nothing itself: the system must take the staging file along.
    QTest::newRow("killed") << false << "2" << SIGKILL;
}

void TestExecutable::comesUpAndClosesCleanly()
{
    QFETCH(bool, copied);
    QFETCH(QString, mode);
    QFETCH(int, signal);
    const QString program = copied ? copyUpdater("install/updater", true) : QStringLiteral(KV_BIN_DIR "/kv_updater_2");
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(program, {"--offline", archive, "--mode", mode});
    QVERIFY(process.waitForStarted());
    // The archive's body is staged during start-up; its staging file shows that the window is up.
    QTRY_VERIFY_WITH_TIMEOUT(!openStagingFiles(process.processId()).isEmpty(), 60000);
    QCOMPARE(process.state(), QProcess::Running);
    ::kill(pid_t(process.processId()), signal);
    QVERIFY(process.waitForFinished(60000));
    const QByteArray errors = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), signal == SIGKILL ? QProcess::CrashExit : QProcess::NormalExit);
    if (signal == SIGTERM)
        QCOMPARE(process.exitCode(), 0);
    QVERIFY2(!errors.contains("platform plugin"), errors.constData());
    QVERIFY2(temporaryEntries().isEmpty(), qPrintable(temporaryEntries().join(' ')));
}

void TestExecutable::platformPluginComesFromOwnFolder()
{
    // Without the plugin beside it, the updater must not pick one from the system's Qt.
    const QString program = copyUpdater("bare", false);
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(program, {"--mode", "1", "--conf", temp.filePath("missing.xml")});
    QVERIFY(process.waitForFinished(60000));
    QVERIFY(process.exitStatus() == QProcess::CrashExit || process.exitCode() != 0);
    QVERIFY(process.readAllStandardError().contains("offscreen"));
}

QTEST_GUILESS_MAIN(TestExecutable)
#include "tst_executable.moc"
