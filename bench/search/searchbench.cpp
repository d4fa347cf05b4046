// Times "Nach Updates suchen" on an installation that is entirely current. The catalogue is made
// from a sha256sum listing of the installation (paths relative to it), so nothing is hashed twice
// before the timed runs. Prints the best wall time of the rounds and the peak resident memory
// during the searches, for bench/search/run.sh to compare with openssl and sha256sum.
#include "cataloguefixture.h"
#include "mainwindow.h"
#include "modalscript.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

namespace {
// A value of /proc/self/status in kB, -1 when it cannot be read.
qint64 statusValueKb(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Starts the peak-memory figure afresh (Linux: "5" resets VmHWM to the current VmRSS).
bool resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

bool readListing(const QString& path, const QString& installFolder, QJsonArray* entries)
{
    QFile listing(path);
    if (!listing.open(QIODevice::ReadOnly))
        return false;
    while (!listing.atEnd()) {
        const QString line = QString::fromUtf8(listing.readLine()).trimmed();
        if (line.isEmpty())
            continue;
        const QString hash = line.left(64);
        QString target = line.mid(66);
        if (target.startsWith(QLatin1String("./")))
            target = target.mid(2);
        const qint64 size = QFileInfo(installFolder + target).size();
        entries->append(QJsonObject{{"targetpath", target}, {"isdir", false}, {"sha256", hash},
                                    {"size", double(size)}, {"time_c", QJsonValue::Null},
                                    {"time_m", QJsonValue::Null}, {"time_r", QJsonValue::Null}});
    }
    return true;
}
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        err << "usage: kv_searchbench LISTING ROOT ROUNDS  (installation in ROOT/install/)\n";
        return 2;
    }
    const QString root = args.at(2);
    const QString installFolder = root + QStringLiteral("/install/");
    const int rounds = qMax(1, args.at(3).toInt());

    QJsonArray entries;
    if (!readListing(args.at(1), installFolder, &entries)) {
        err << "cannot read " << args.at(1) << "\n";
        return 1;
    }
    const QString archive = root + QStringLiteral("/bench.dat");
    if (!fixture::writeArchive(archive, 2031, fixture::catalogue({fixture::component("Bench", {}, entries)}))) {
        err << "cannot write " << archive << "\n";
        return 1;
    }

    StartupContext context;
    context.arguments = QStringList{QStringLiteral("kv_updater_2"), QStringLiteral("--offline"), archive};
    context.executableFolder = installFolder + QStringLiteral("updater");
    context.serverHost = QStringLiteral("127.0.0.1:1"); // every payload is current; nothing is fetched
    context.helpHost = QStringLiteral("help.example.test");
    QDir().mkpath(context.executableFolder);
    MainWindow window(context);
    window.show();
    UpdaterState& state = window.updaterState();
    WindowControls& controls = window.controls();
    if (!controls.searchButton) {
        err << "no catalogue loaded\n";
        return 1;
    }

    const qint64 rssBefore = statusValueKb("VmRSS:");
    const bool peakReset = resetPeakMemory();
    qint64 best = -1;
    for (int r = 0; r < rounds; ++r) {
        ModalScript script;
        script.ok().ok();
        QElapsedTimer timer;
        timer.start();
        controls.searchButton->click();
        const qint64 ns = timer.nsecsElapsed();
        if (script.texts() != QStringList{QStringLiteral("Alle Dateien sind aktuell."),
                                          QStringLiteral("Alle Dateien sind aktuell.")}) {
            err << "search did not find everything current: " << script.texts().join(" | ")
                << controls.logView->toPlainText() << "\n";
            return 1;
        }
        if (best < 0 || ns < best)
            best = ns;
    }
    out << "entries " << entries.size() << "\n";
    out << "search_ns " << best << "\n";
    out << "rss_before_kb " << rssBefore << "\n";
    out << "peak_kb " << (peakReset ? statusValueKb("VmHWM:") : -1) << "\n";
    return 0;
}
