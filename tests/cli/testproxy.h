#pragma once
#include <QHash>
#include <QMutex>
#include <QStringList>
#include <QThread>

// A forwarding proxy on 127.0.0.1 that speaks both HTTP CONNECT and SOCKS5 (RFC 1928, with the
// user/password method of RFC 1929) on one port, told apart by the first byte. With a user set it
// demands those credentials (407 with the challenges set, Basic by default, or SOCKS5 method 2)
// and takes them in Basic or in Digest (RFC 2617, MD5 with qop "auth"). It tunnels bytes
// only, so TLS passes through and the client still checks the server's certificate. Host names
// it is asked for are looked up in its own table first: a name only the proxy knows proves that
// a connection went through it. It serves from its own thread, as the test blocks on the child.
class TestProxy : public QThread
{
public:
    struct Settings {
        QString user;       // empty: no authentication
        QString password;
        QHash<QString, QString> names;   // host name -> address
        QStringList challenges{QStringLiteral("Basic")}; // offered in this order, one header each
    };

    explicit TestProxy(const Settings& settings) : settings(settings) {}
    ~TestProxy() override;

    bool startListening(QString* error);
    quint16 port() const { return listenPort; }
    // One line per request: "CONNECT <host:port> <status>" or "SOCKS5 <host:port> <status>", the
    // status 200 (tunnel open), 407 (credentials missing or wrong) or 502 (target unreachable).
    QStringList requests() const;
    // The scheme of each Proxy-Authorization a CONNECT came with ("Basic", "Digest", ...).
    QStringList answeredSchemes() const;

    // For the connections, from the proxy's thread.
    const Settings& proxySettings() const { return settings; }
    void record(const QString& line);
    void recordScheme(const QString& scheme);

protected:
    void run() override;

private:
    const Settings settings;
    quint16 listenPort = 0;
    mutable QMutex mutex;
    QStringList lines;
    QStringList schemes;
    bool listening = false;
    QString listenError;
};
