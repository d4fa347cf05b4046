#pragma once
#include "packages/cataloguemodel.h"
#include "transfer/transferwait.h"

#include <QHash>
#include <QString>

class RunOutput;
class WatchedNetwork;

// How an unattended run waits for a download: in an event loop, as without a window, showing
// the file it waits for and the bytes come so far on the run's progress line, a few times a second.
class DownloadProgress : public TransferWait
{
public:
    static constexpr int tickMs = 250;

    DownloadProgress(RunOutput& output, const WatchedNetwork& network) : output(output), network(network) {}

    // The catalogue: a payload is then named by its file's path in the installation.
    void setCatalogue(const Catalogue& catalogue);
    bool wait(CProgressThreadInfo* info) override;

private:
    QString text(const QString& url) const;

    RunOutput& output;
    const WatchedNetwork& network;
    QHash<QString, QString> targetPaths; // by the body's hash
};

// "Lade <name>: <received> von <total> Bytes", total left out while the server has not said it.
QString downloadProgressText(const QString& name, qint64 received, qint64 total);
