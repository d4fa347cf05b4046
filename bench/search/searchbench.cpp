// Times "Nach Updates suchen" on an installation that is entirely current. The catalogue is made
// from a sha256sum listing of the installation (paths relative to it), so nothing is hashed twice
// before the timed runs. Prints the best wall time of the rounds and the peak resident memory
// during the searches, for bench/search/run.sh to compare with openssl and sha256sum.
// With --scaling ENTRIES FOLDERS ROOT it times one search over a catalogue of that many entries,
// FOLDERS of them missing folders and the rest missing files with one equal body, all in the
// offline archive: nothing is hashed or fetched, so the time is the search's own bookkeeping.
// With --archive LISTING ROOT it only writes that offline archive (ROOT/bench.dat), its entries
// with times as a release lists them, for a run of kv_updater_2_cli --check to be timed as a whole
// process.
#include "app/mainwindow.h"
#include "cataloguefixture.h"
#include "modalscript.h"
#include "testsupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <memory>

namespace {
// With times, the entries list each file's modification time, as a release does (times to the
// second; the search counts less than two seconds apart as the same time).
enum class ListedTimes { None, Modified };

bool readListing(const QString& path, const QString& installFolder, QJsonArray* entries,
                 ListedTimes times = ListedTimes::None)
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
        const QFileInfo info(installFolder + target);
        CatalogueEntry entry;
        entry.targetPath = target;
        entry.sha256 = hash;
        entry.size = info.size();
        if (times == ListedTimes::Modified) {
            const QDateTime modified = info.lastModified();
            entry.times = CatalogueTimes{modified, modified, modified};
        }
        entries->append(catalogueEntryObject(entry));
    }
    return true;
}

StartupContext offlineContext(const QString& installFolder, const QString& archive)
{
    StartupContext context;
    context.arguments = QStringList{QStringLiteral("kv_updater_2"), QStringLiteral("--offline"), archive};
    context.executableFolder = installFolder + QStringLiteral("updater");
    context.serverHost = QStringLiteral("127.0.0.1:1"); // every body is current or in the archive
    context.helpHost = QStringLiteral("help.example.test");
    return context;
}

// The window on the offline archive, shown; null (with a line on err) when no catalogue loaded.
std::unique_ptr<MainWindow> openOfflineWindow(const QString& installFolder, const QString& archive, QTextStream& err)
{
    const StartupContext context = offlineContext(installFolder, archive);
    QDir().mkpath(context.executableFolder);
    auto window = std::make_unique<MainWindow>(context);
    window->show();
    if (!window->controls().searchButton) {
        err << "no catalogue loaded\n";
        return nullptr;
    }
    return window;
}

int scaling(const QStringList& args, QTextStream& out, QTextStream& err)
{
    const int entryCount = args.value(2).toInt();
    const int folderCount = args.value(3).toInt();
    const QString root = args.value(4);
    if (args.size() != 5 || entryCount <= 0 || folderCount <= 0 || folderCount > entryCount) {
        err << "usage: kv_searchbench --scaling ENTRIES FOLDERS ROOT\n";
        return 2;
    }
    const QString installFolder = root + QStringLiteral("/install/");
    const QByteArray body("one body for every file");
    QJsonArray entries;
    QList<fixture::Record> records;
    for (int i = 0; i < entryCount; ++i) {
        const QString folder = QStringLiteral("ordner%1").arg(i % folderCount);
        if (i < folderCount) {
            entries.append(fixture::listedFolder(folder));
        } else {
            entries.append(fixture::fileEntry(folder + QStringLiteral("/datei%1.txt").arg(i), body));
            records.append(fixture::Record{body, 0, i});
        }
    }
    const QString archive = root + QStringLiteral("/scaling.dat");
    if (!fixture::writeArchive(archive, 2031, fixture::catalogue({fixture::component("Bench", {}, entries)}),
                               records)) {
        err << "cannot write " << archive << "\n";
        return 1;
    }
    const std::unique_ptr<MainWindow> window = openOfflineWindow(installFolder, archive, err);
    if (!window)
        return 1;
    ModalScript script;
    script.ok().ok();
    QElapsedTimer timer;
    timer.start();
    window->controls().searchButton->click();
    const qint64 ns = timer.nsecsElapsed();
    const QString expected = QStringLiteral("%1 Datei(en) (").arg(entryCount);
    if (!script.texts().value(1).startsWith(expected)) {
        err << "search did not find every entry missing: " << script.texts().join(" | ")
            << window->controls().logView->toPlainText() << "\n";
        return 1;
    }
    out << "entries " << entryCount << "\n";
    out << "folders " << folderCount << "\n";
    out << "search_ns " << ns << "\n";
    return 0;
}
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--scaling"))
        return scaling(args, out, err);
    const bool archiveOnly = args.value(1) == QLatin1String("--archive");
    if (args.size() != 4) {
        err << "usage: kv_searchbench LISTING ROOT ROUNDS  (installation in ROOT/install/)\n"
               "       kv_searchbench --archive LISTING ROOT\n"
               "       kv_searchbench --scaling ENTRIES FOLDERS ROOT\n";
        return 2;
    }
    const QString listingPath = args.at(archiveOnly ? 2 : 1);
    const QString root = args.at(archiveOnly ? 3 : 2);
    const QString installFolder = root + QStringLiteral("/install/");
    const int rounds = archiveOnly ? 0 : qMax(1, args.at(3).toInt());

    QJsonArray entries;
    if (!readListing(listingPath, installFolder, &entries, archiveOnly ? ListedTimes::Modified : ListedTimes::None)) {
        err << "cannot read " << listingPath << "\n";
        return 1;
    }
    const QString archive = root + QStringLiteral("/bench.dat");
    if (!fixture::writeArchive(archive, 2031, fixture::catalogue({fixture::component("Bench", {}, entries)}))) {
        err << "cannot write " << archive << "\n";
        return 1;
    }
    if (archiveOnly)
        return 0;

    const std::unique_ptr<MainWindow> window = openOfflineWindow(installFolder, archive, err);
    if (!window)
        return 1;
    WindowControls& controls = window->controls();

    const PeakMemory memory;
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
    out << "rss_before_kb " << memory.baseline() << "\n";
    out << "peak_kb " << (memory.available() ? memory.baseline() + memory.riseKilobytes() : -1) << "\n";
    return 0;
}
