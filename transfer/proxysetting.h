#pragma once
#include <QNetworkProxy>
#include <QString>

// --proxy URL: "http://[user[:password]@]host[:port]" (port 8080 when left out) or
// "socks5://[user[:password]@]host[:port]" (port 1080). A user without a password in the URL
// takes the password from KV_PROXY_PASSWORD, so that it need not stand on a command line that
// every process can read. false with errorText when the URL is not of this form.
bool parseProxyUrl(const QString& url, QNetworkProxy* proxy, QString* errorText);

// Sends every request of this process through proxy, except to the hosts that the no_proxy
// environment variable names (comma-separated: "*" for all, a host name for itself and its
// subdomains, a leading "." or "*." alike, an address for itself). Replaces the system's proxy
// settings; the loopback interface is reached directly all the same.
void useProxy(const QNetworkProxy& proxy);

// Whether noProxyList (no_proxy's form) names host.
bool noProxyMatches(const QString& noProxyList, const QString& host);
