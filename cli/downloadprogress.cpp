/*
 * Shows a download on the run's progress line while an event loop waits for it. wait() redraws the
 * line from a timer, with the byte counts the network holds for the URL. The file is named by the
 * path that setCatalogue() stored for its hash, or by its bare file name when the hash is not
 * known.
 */
#include "cli/downloadprogress.h"

#include "cli/runoutput.h"
#include "cli/watchednetwork.h"
#include "transfer/progressinfo.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTimer>
#include <QUrl>

namespace {

// A payload's name starts with the hash of its body: "<sha>.bin" or "<sha>.from.<sha>.bin".
constexpr int hashLength = 64;

} // namespace

QString downloadProgressText(const QString& name, qint64 received, qint64 total)
{
    const QLocale german(QLocale::German, QLocale::Germany);
    if (total < 0)
        return QCoreApplication::translate("Unattended", "Lade %1: %2 Bytes").arg(name, german.toString(received));
    return QCoreApplication::translate("Unattended", "Lade %1: %2 von %3 Bytes")
        .arg(name, german.toString(received), german.toString(total));
}

void DownloadProgress::setCatalogue(const Catalogue& catalogue)
{
    targetPaths.clear();
    for (const CatalogueComponent& component : catalogue.components()) {
        for (const CatalogueEntry& entry : component.entries) {
            // Entries with the same body share one hash, and the first one's path is kept. A key
            // of another length is left out, as text() looks names up by their first 64
            // characters.
            if (entry.sha256.size() == hashLength && !targetPaths.contains(entry.sha256))
                targetPaths.insert(entry.sha256, entry.targetPath);
        }
    }
}

QString DownloadProgress::text(const QString& url) const
{
    const QString fileName = QUrl(url).fileName();
    const QString name = targetPaths.value(fileName.left(hashLength), fileName);
    const WatchedNetwork::Transfer transfer = network.transfer(url);
    return downloadProgressText(name, transfer.received, transfer.total);
}

bool DownloadProgress::wait(CProgressThreadInfo* info)
{
    const QString url = info->labelText;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(tickMs);
    QObject::connect(&ticker, &QTimer::timeout, [this, url] { output.download(text(url)); });
    // The first tick comes only after 250 ms, so the line is drawn once before it.
    output.download(text(url));
    ticker.start();
    LoopTransferWait loop;
    const bool completed = loop.wait(info);
    ticker.stop();
    // Comes after the ticker has stopped, so that no tick writes the line again.
    output.download(QString());
    return completed;
}
