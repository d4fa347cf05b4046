#pragma once
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real nginx serving a throw-away HTTPS document root laid out as /kvb_update/<year>/, with
// its own CA and server certificate. Everything it writes stays in one temporary folder.
// Every response sets the cookie kv_probe; the log shows whether a request sent it back.
// .txt files are sent gzip-compressed and chunked (no total size); other files as they are.
class NginxServer
{
public:
    // Http2: the port offers HTTP/2 by ALPN besides HTTP/1.1, as a production server may.
    enum class Protocol { Http1, Http2 };

    // certificateNames: the CN and subject alternative names of the server certificate.
    explicit NginxServer(const QStringList& certificateNames = {QStringLiteral("127.0.0.1"),
                                                               QStringLiteral("localhost")},
                         Protocol protocol = Protocol::Http1);
    explicit NginxServer(Protocol protocol);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Requests nginx serves on one connection before it closes it (over HTTP/2 with a GOAWAY);
    // set before start(). Default: more than any suite asks for.
    void setKeepaliveRequests(int requests) { keepaliveRequests = requests; }
    // Requests under prefix (a folder such as "/kvb_update/2031/") are passed on to the HTTPS
    // server at upstreamHost ("127.0.0.1:<port>"), each on a connection of its own and every byte
    // as it comes, so that a scripted peer sees every request nginx has in flight; set before start().
    void proxyTo(const QString& prefix, const QString& upstreamHost)
    {
        proxyPrefix = prefix;
        proxyUpstream = upstreamHost;
    }
    // Makes the certificates, starts nginx on a free port and waits until it answers.
    bool start(QString* error);
    void stop();

    int port() const { return serverPort; }
    QString host() const; // "127.0.0.1:<port>"
    QString documentRoot() const;
    QString yearFolder(int year) const; // created on demand
    QString caCertificatePath() const;
    // The server's own certificate and key, for other test servers under the same CA.
    QString certificatePath() const;
    QString keyPath() const;
    QStringList accessLogLines() const; // "<uri> <status> <connection> cookie=<kv_probe or -> <user agent>"
    QStringList protocolLogLines() const; // "<uri> <protocol>", protocol "HTTP/1.1" or "HTTP/2.0"
    // Requests for path in the access log, from its line fromLine on (a mark taken earlier).
    int requestCount(const QString& path, int fromLine = 0) const;

private:
    bool makeCertificates(QString* error);
    bool writeConfig(QString* error);
    bool launch(QString* error);
    bool waitUntilAnswering(QString* error);
    bool runOpenssl(const QStringList& arguments, QString* error);
    QString path(const QString& name) const;
    void settleLogs() const;
    QStringList logLines(const QString& name) const;

    QStringList names;
    Protocol protocol;
    QTemporaryDir folder;
    QProcess process;
    int serverPort = 0;
    int keepaliveRequests = 100000;
    QString proxyPrefix;
    QString proxyUpstream;
    mutable int barriers = 0;
};

// Trusts server's CA for the whole test process through the updater's own start-up path
// (KV_EXTRA_CA_BUNDLE and installExtraCaCertificates).
bool trustServerCa(const NginxServer& server, QString* error);
