#include "flow/stagingfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

// On Windows the staging file has a name in the temporary folder; the system must delete it
// however the process ends, a killed process included, or every crash leaves payloads behind.
class TestStagingFileWin : public QObject
{
    Q_OBJECT
private slots:
    void removedWhenTheProcessEnds_data();
    void removedWhenTheProcessEnds();
};

namespace {

QStringList stagingFilesIn(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("kv_updater_2_*.tmp")}, QDir::Files | QDir::Hidden | QDir::System);
}

// The child: opens a staging file, writes a body, says so and waits to be ended.
int runChild(const QString& how)
{
    QString error;
    std::unique_ptr<QFile> file(openStagingFile(&error));
    if (!file || file->write("staged body") != 11) {
        std::fprintf(stdout, "error %s\n", qPrintable(error));
        return 1;
    }
    std::fprintf(stdout, "ready\n");
    std::fflush(stdout);
    if (how == QLatin1String("exit"))
        return 0;
    char line[16];
    std::fgets(line, sizeof line, stdin); // until killed
    return 0;
}

} // namespace

void TestStagingFileWin::removedWhenTheProcessEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("ends normally") << "exit";
    QTest::newRow("killed (TerminateProcess)") << "kill";
}

void TestStagingFileWin::removedWhenTheProcessEnds()
{
    QFETCH(QString, how);
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMP"), QDir::toNativeSeparators(temporary.path()));
    environment.insert(QStringLiteral("TEMP"), QDir::toNativeSeparators(temporary.path()));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), how});
    QVERIFY2(child.waitForStarted(60000), qPrintable(child.errorString()));
    QVERIFY(child.waitForReadyRead(60000));
    QCOMPARE(child.readLine().trimmed(), QByteArray("ready"));
    if (how == QLatin1String("kill")) {
        // While the process runs, its staging file is there, in the temporary folder it was given.
        QCOMPARE(stagingFilesIn(temporary.path()).size(), 1);
        child.kill(); // TerminateProcess: no destructor, no close of the file by the program
    }
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(stagingFilesIn(temporary.path()), QStringList());
}

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--child"))
        return runChild(arguments.at(2));
    TestStagingFileWin test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_stagingfile_win.moc"
