#pragma once

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

// How a server answered on the connections of one access manager: over HTTP/2 (streams of one
// connection, as many at once as it allows) or over HTTP/1.1 (one request per connection).
enum class ServerProtocol { Unknown, Http1, Http2 };

// Remembers the protocol of reply's answer for its server, once its headers have come; later
// fetches from that server through network go out as wide as the protocol allows from the start.
void noteServerProtocol(QNetworkAccessManager* network, const QNetworkReply* reply);
// What the last answer from url's server (scheme, host and port) through network was sent over.
ServerProtocol knownServerProtocol(const QNetworkAccessManager* network, const QUrl& url);

// After HTTP/2 failed a request to url's server through network (the connection died or went
// silent under it, or the server refused the stream), that manager's requests to the server keep
// to HTTP/1.1, where each try has a connection of its own, as browsers fall back.
void keepToHttp1(QNetworkAccessManager* network, const QUrl& url);
bool keepsToHttp1(const QNetworkAccessManager* network, const QUrl& url);
