/*
 * Wraps request creation of the access manager so that each reply reports its progress into two
 * records: a running byte total and the latest state per URL. The lookup below gives an owner one
 * such manager and returns the same one on later calls.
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
    latest.insert(url, Transfer());
    // What this reply has counted so far: a try again starts a reply of its own from 0.
    auto counted = std::make_shared<qint64>(0);
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this, url, counted](qint64 bytes, qint64 total) {
                // Progress signals carry running totals, so only the growth is added: 100, then
                // 250, then 250 again adds 100, 150 and 0.
                received += qMax<qint64>(0, bytes - *counted);
                *counted = qMax(*counted, bytes);
                latest.insert(url, Transfer{bytes, total});
            });
    return reply;
}

WatchedNetwork* watchedNetwork(QObject* owner)
{
    if (auto* existing = owner->findChild<WatchedNetwork*>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    auto* network = new WatchedNetwork;
    adoptSharedAccessManager(owner, network);
    return network;
}
