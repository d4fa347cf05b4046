/*
 * Keeps, per access manager, the protocol each server last answered over and the servers held to
 * HTTP/1.1. Both live in a named child object that the recording functions create on first use;
 * lookups create nothing. The two records are independent: a later HTTP/2 answer does not lift the
 * restriction.
 */
#include "transfer/serverprotocol.h"

#include <QHash>
#include <QSet>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

namespace {
// A child of the manager, so that what it knows goes with the connections it describes.
class ServerProtocols : public QObject
{
public:
    using QObject::QObject;
    QHash<QString, ServerProtocol> byServer;
    QSet<QString> keptToHttp1;
};

// ServerProtocols has no Q_OBJECT, so findChild matches any QObject child and casts it; only this
// name singles out the right one, and no other child may bear it.
const QString childName = QStringLiteral("kv_server_protocols");

// The default port is filled in, so an https URL with :443 and one without share a key.
QString serverKey(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QLatin1String("://") + url.host().toLower() + QLatin1Char(':') + QString::number(port);
}

ServerProtocols* protocolsOf(QNetworkAccessManager* network)
{
    auto* known = network->findChild<ServerProtocols*>(childName, Qt::FindDirectChildrenOnly);
    if (!known) {
        known = new ServerProtocols(network);
        known->setObjectName(childName);
    }
    return known;
}

const ServerProtocols* knownProtocolsOf(const QNetworkAccessManager* network)
{
    return network ? network->findChild<ServerProtocols*>(childName, Qt::FindDirectChildrenOnly) : nullptr;
}
}

void noteServerProtocol(QNetworkAccessManager* network, const QNetworkReply* reply)
{
    // Without a status code no HTTP answer came, and the missing HTTP/2 attribute would read as
    // false and be stored as Http1.
    if (!network || !reply || !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return;
    ServerProtocols* known = protocolsOf(network);
    const bool http2 = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    known->byServer.insert(serverKey(reply->url()), http2 ? ServerProtocol::Http2 : ServerProtocol::Http1);
}

ServerProtocol knownServerProtocol(const QNetworkAccessManager* network, const QUrl& url)
{
    const ServerProtocols* known = knownProtocolsOf(network);
    return known ? known->byServer.value(serverKey(url), ServerProtocol::Unknown) : ServerProtocol::Unknown;
}

void keepToHttp1(QNetworkAccessManager* network, const QUrl& url)
{
    if (network)
        protocolsOf(network)->keptToHttp1.insert(serverKey(url));
}

bool keepsToHttp1(const QNetworkAccessManager* network, const QUrl& url)
{
    const ServerProtocols* known = knownProtocolsOf(network);
    return known && known->keptToHttp1.contains(serverKey(url));
}
