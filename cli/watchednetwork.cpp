/*
 * Counts what the run downloads: createRequest follows each reply's progress and books it in the
 * manager that tally names, so siblings add to one total, while watchedNetwork finds or sets up
 * that manager for an owner.
 */
#include "cli/watchednetwork.h"

#include "transfer/downloader.h"

#include <QNetworkReply>

#include <memory>

QNetworkReply* WatchedNetwork::createRequest(Operation operation, const QNetworkRequest& request,
                                             QIODevice* outgoingData)
{
    QNetworkReply* reply = QNetworkAccessManager::createRequest(operation, request, outgoingData);
    const QString url = request.url().toString();
    WatchedNetwork* counted = tally;
    // Clears the figures of an earlier try for the same URL.
    counted->latest.insert(url, Transfer());
    // What this reply has counted so far: a try again starts a reply of its own from 0.
    auto sofar = std::make_shared<qint64>(0);
    connect(reply, &QNetworkReply::downloadProgress, counted,
            [counted, url, sofar](qint64 bytes, qint64 total) {
                // Progress reports are cumulative, so only the growth counts: 100, then 250 adds
                // 100 and 150; a lower figure adds nothing.
                counted->received += qMax<qint64>(0, bytes - *sofar);
                *sofar = qMax(*sofar, bytes);
                counted->latest.insert(url, Transfer{bytes, total});
            });
    return reply;
}

WatchedNetwork* watchedNetwork(QObject* owner)
{
    if (auto* existing = owner->findChild<WatchedNetwork*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    auto* network = new WatchedNetwork;
    adoptSharedAccessManager(owner, network);
    setSiblingMaker(network, [network] {
        auto* sibling = new WatchedNetwork;
        sibling->countInto(network);
        return sibling;
    });
    return network;
}
