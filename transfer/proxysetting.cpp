#include "transfer/proxysetting.h"

#include <QCoreApplication>
#include <QNetworkProxyFactory>
#include <QUrl>

namespace {

class FixedProxyFactory final : public QNetworkProxyFactory
{
public:
    explicit FixedProxyFactory(const QNetworkProxy& proxy) : proxy(proxy) {}

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        if (noProxyMatches(qEnvironmentVariable("no_proxy", qEnvironmentVariable("NO_PROXY")), query.peerHostName()))
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return {proxy};
    }

private:
    const QNetworkProxy proxy;
};

} // namespace

bool parseProxyUrl(const QString& text, QNetworkProxy* proxy, QString* errorText)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const bool http = scheme == QLatin1String("http");
    const bool socks = scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h");
    if (!url.isValid() || url.host().isEmpty() || (!http && !socks)
        || (!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() || url.hasFragment()) {
        // The text of the command line's --proxy, under the context it asks for.
        *errorText = QCoreApplication::translate("Unattended",
                         "Ungültiger Proxy: %1 (erwartet: http://HOST:PORT oder socks5://HOST:PORT)").arg(text);
        return false;
    }
    // A SOCKS5 proxy is given the host name, as an HTTP proxy is: the name is looked up where
    // the proxy stands, which is what a proxy on a network without its own name service needs.
    *proxy = QNetworkProxy(http ? QNetworkProxy::HttpProxy : QNetworkProxy::Socks5Proxy, url.host(),
                           quint16(url.port(http ? 8080 : 1080)));
    proxy->setUser(url.userName(QUrl::FullyDecoded));
    if (url.password().isEmpty() && !url.userName().isEmpty())
        proxy->setPassword(qEnvironmentVariable("KV_PROXY_PASSWORD"));
    else
        proxy->setPassword(url.password(QUrl::FullyDecoded));
    return true;
}

void useProxy(const QNetworkProxy& proxy)
{
    // The application proxy factory takes the place of the system's configuration.
    QNetworkProxyFactory::setApplicationProxyFactory(new FixedProxyFactory(proxy));
}

bool noProxyMatches(const QString& noProxyList, const QString& host)
{
    const QString name = host.toLower();
    for (QString entry : noProxyList.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == QLatin1String("*"))
            return true;
        if (entry.startsWith(QLatin1String("*.")))
            entry.remove(0, 1);
        if (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        if (entry.isEmpty())
            continue;
        if (name == entry || name.endsWith(QLatin1Char('.') + entry))
            return true;
    }
    return false;
}
