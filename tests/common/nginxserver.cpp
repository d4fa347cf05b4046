/*
 * Runs a real nginx over TLS on a loopback port, with its configuration, certificates, logs and
 * served files in one temporary folder. start() makes a throwaway CA and a server certificate,
 * then tries ports until nginx accepts a connection. Tests put files under the document root, let
 * their client trust the CA and fetch. The log readers first send a request of their own and wait
 * for its line, so that they see everything logged before it. Paths and host() are derived from
 * the folder and the current port, so host() means something only after a successful start().
 */
#include "nginxserver.h"

#include "testsupport.h"
#include "transfer/serversettings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace {
const char nginxBinary[] = "/usr/sbin/nginx";

// Port 0 lets the system choose a free port. The probe closes on return, which leaves the port for
// nginx to bind; 0 means that no port could be had.
int freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}
}

// The first name has two more uses: it is the subject of the server certificate and the name
// settleLogs() verifies against.
NginxServer::NginxServer(const QStringList& certificateNames, Protocol protocol)
    : names(certificateNames)
    , protocol(protocol)
    // Not named after the application: the configuration's paths must not contain spaces.
    , folder(QDir::tempPath() + QStringLiteral("/kv_nginx-XXXXXX"))
{
}

NginxServer::NginxServer(Protocol protocol)
    : NginxServer({QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}, protocol)
{
}

NginxServer::~NginxServer()
{
    stop();
}

QString NginxServer::path(const QString& name) const
{
    return folder.filePath(name);
}

QString NginxServer::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(serverPort);
}

QString NginxServer::documentRoot() const
{
    return path(QStringLiteral("root"));
}

// Creates the folder as well as naming it, so a test can write into it at once. Year 2024 gives
// root/kvb_update/2024, which nginx serves as /kvb_update/2024/.
QString NginxServer::yearFolder(int year) const
{
    const QString year_ = documentRoot() + QStringLiteral("/kvb_update/%1").arg(year);
    QDir().mkpath(year_);
    return year_;
}

QString NginxServer::caCertificatePath() const
{
    return path(QStringLiteral("ca.pem"));
}

QString NginxServer::certificatePath() const
{
    return path(QStringLiteral("server.pem"));
}

QString NginxServer::keyPath() const
{
    return path(QStringLiteral("server.key"));
}

// The certificates do not depend on the port and are made once, before the attempts. Each attempt
// writes the configuration anew because the port stands in it, and stop() clears away a
// half-started nginx, since a QProcess cannot be started while it runs. After five failures the
// error text is that of the last attempt.
bool NginxServer::start(QString* error)
{
    if (!folder.isValid()) {
        setError(error, QStringLiteral("no temporary folder"));
        return false;
    }
    QDir().mkpath(documentRoot() + QStringLiteral("/kvb_update"));
    QDir().mkpath(path(QStringLiteral("temp")));
    // Every start() makes a new CA, so a client that trusted the one from an earlier start() has
    // to be given the new file.
    if (!makeCertificates(error))
        return false;
    // The port is probed and then given to nginx; another process may take it meanwhile.
    for (int attempt = 0; attempt < 5; ++attempt) {
        serverPort = freePort();
        if (writeConfig(error) && launch(error) && waitUntilAnswering(error))
            return true;
        stop();
    }
    return false;
}

// Runs in the folder, so the callers pass bare file names such as ca.pem. The channels are merged
// because openssl reports its errors on stderr, and they belong in the error text.
bool NginxServer::runOpenssl(const QStringList& arguments, QString* error)
{
    QProcess openssl;
    openssl.setWorkingDirectory(folder.path());
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // waitForFinished() is also false when openssl could not be started. The exit status is
    // checked before the exit code, which means nothing after a crash.
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        setError(error, QStringLiteral("openssl %1 failed: %2")
                            .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(openssl.readAll())));
        return false;
    }
    return true;
}

// Three openssl runs joined by &&, so the first failure ends the chain: a self-signed CA, then the
// server's key and signing request, then the certificate the CA issues for that request. The last
// run reads files that the first two wrote, so the order is fixed.
bool NginxServer::makeCertificates(QString* error)
{
    QStringList alternatives;
    for (const QString& name : qAsConst(names)) {
        const bool isAddress = !QHostAddress(name).isNull();
        alternatives << (isAddress ? QStringLiteral("IP:") : QStringLiteral("DNS:")) + name;
    }
    const QByteArray extensions = "subjectAltName=" + alternatives.join(QLatin1Char(',')).toUtf8()
        + "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=serverAuth\n";
    // The extensions go into a file because "openssl x509 -req" takes them from -extfile; the
    // signing request carries none.
    if (!writeFile(path(QStringLiteral("server.ext")), extensions)) {
        setError(error, QStringLiteral("cannot write server.ext"));
        return false;
    }
    // -nodes leaves the keys unencrypted: neither openssl nor nginx could ask for a passphrase
    // here.
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    return runOpenssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey
                          + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                        QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                        QStringLiteral("-days"), QStringLiteral("2"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=kv test CA"),
                                        QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                        QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                      error)
        && runOpenssl(QStringList{QStringLiteral("req")} + ecKey
                          + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                        QStringLiteral("-out"), QStringLiteral("server.csr"),
                                        QStringLiteral("-subj"), QStringLiteral("/CN=") + names.value(0)},
                      error)
        && runOpenssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                       QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                       QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                       QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
                       QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                      error);
}

namespace {
// An empty prefix gives an empty string, so the server block has no proxy section at all.
// proxy_pass names no path after the host, so the request's path reaches the upstream unchanged.
// With buffering off, nginx passes the answer on as it arrives instead of collecting it first.
QString proxyLocation(const QString& prefix, const QString& upstreamHost)
{
    if (prefix.isEmpty())
        return QString();
    return QStringLiteral("    location %1 {\n"
                          "      proxy_pass https://%2;\n"
                          "      proxy_http_version 1.1;\n"
                          "      proxy_set_header Connection close;\n"
                          "      proxy_buffering off;\n"
                          "    }\n").arg(prefix, upstreamHost);
}
}

bool NginxServer::writeConfig(QString* error)
{
    // master_process off keeps one process under the caller's user, root or not; every path
    // nginx would otherwise take from its build-time prefix is set inside the folder.
    const QString temp = path(QStringLiteral("temp"));
    // The seven values are filled in by one arg() call, so a percent sign inside a value is not
    // taken for a placeholder. Both log formats must keep $uri first with a space after it:
    // requestCount() and settleLogs() search for exactly that.
    const QString config = QStringLiteral(
        "master_process off;\n"
        "pid %1/nginx.pid;\n"
        "error_log %1/error.log warn;\n"
        "events { worker_connections 512; }\n"
        "http {\n"
        "  log_format kv '$uri $status $connection cookie=$cookie_kv_probe $http_user_agent';\n"
        "  access_log %1/access.log kv;\n"
        "  log_format kv_protocol '$uri $server_protocol';\n"
        "  access_log %1/protocol.log kv_protocol;\n"
        "  types { text/plain txt; application/octet-stream bin; }\n"
        "  default_type application/octet-stream;\n"
        "  gzip on;\n" // compressed text goes out chunked, without a total size
        "  gzip_types text/plain;\n"
        "  client_body_temp_path %2/body;\n"
        "  proxy_temp_path %2/proxy;\n"
        "  fastcgi_temp_path %2/fastcgi;\n"
        "  uwsgi_temp_path %2/uwsgi;\n"
        "  scgi_temp_path %2/scgi;\n"
        "  keepalive_requests %6;\n"
        "  server {\n"
        "    listen 127.0.0.1:%3 ssl%5;\n"
        "    server_name localhost;\n"
        "    ssl_certificate %1/server.pem;\n"
        "    ssl_certificate_key %1/server.key;\n"
        "    root %4;\n"
        "    add_header Set-Cookie \"kv_probe=1; Path=/\" always;\n" // clients must not send it back
        "%7"
        "  }\n"
        "}\n").arg(folder.path(), temp, QString::number(serverPort), documentRoot(),
                   protocol == Protocol::Http2 ? QStringLiteral(" http2") : QString(),
                   QString::number(keepaliveRequests), proxyLocation(proxyPrefix, proxyUpstream));
    if (!writeFile(path(QStringLiteral("nginx.conf")), config.toUtf8())) {
        setError(error, QStringLiteral("cannot write nginx.conf"));
        return false;
    }
    return true;
}

bool NginxServer::launch(QString* error)
{
    // The log of an earlier attempt goes, so that waitUntilAnswering() quotes only what this nginx
    // wrote.
    QFile::remove(path(QStringLiteral("error.log")));
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setWorkingDirectory(folder.path());
    // -e names the error log before the configuration is read; otherwise nginx would first open
    // the one built into it. "daemon off" keeps nginx as the direct child, so that process sees
    // its end and stop() reaches it.
    process.start(QString::fromLatin1(nginxBinary),
                  {QStringLiteral("-p"), folder.path() + QLatin1Char('/'), QStringLiteral("-e"),
                   path(QStringLiteral("error.log")), QStringLiteral("-c"), path(QStringLiteral("nginx.conf")),
                   QStringLiteral("-g"), QStringLiteral("daemon off;")});
    // This shows only that the program was executed. A rejected configuration or a taken port ends
    // nginx a moment later, which waitUntilAnswering() notices.
    if (!process.waitForStarted(10000)) {
        setError(error, QStringLiteral("cannot start nginx: %1").arg(process.errorString()));
        return false;
    }
    return true;
}

// An accepted TCP connection is enough; no TLS handshake is tried. A refused connection fails at
// once, so the short wait on the process also paces the attempts.
bool NginxServer::waitUntilAnswering(QString* error)
{
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (process.state() != QProcess::Running) {
            setError(error, QStringLiteral("nginx ended: %1")
                                .arg(QString::fromLocal8Bit(readFile(path(QStringLiteral("error.log"))))));
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(serverPort));
        if (socket.waitForConnected(1000))
            return true;
        // Waiting on the process lets it notice that nginx has ended (a port taken meanwhile).
        process.waitForFinished(20);
    }
    setError(error, QStringLiteral("nginx does not answer on port %1").arg(serverPort));
    return false;
}

// Does nothing when no nginx runs, so start() may call it after a failed launch and the destructor
// after an explicit stop(). A process that ignores the request to terminate for 10 seconds is
// killed.
void NginxServer::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

namespace {
// Lines that begin with this are dropped by logLines(), so a test must not request paths below it.
const QString barrierPrefix = QStringLiteral("/kv_log_barrier/");
}

// nginx logs a request only after it has sent the answer, so a client may read the log before
// the line is there. Its one worker takes requests in turn: once a later request is logged,
// every earlier one is too.
void NginxServer::settleLogs() const
{
    // An nginx that has ended writes nothing more, and there would be nobody to answer the
    // request.
    if (process.state() != QProcess::Running)
        return;
    // The number grows with each call; a repeated path would be found in the log at once, from the
    // earlier call.
    const QString uri = barrierPrefix + QString::number(++barriers);
    QSslSocket socket;
    QSslConfiguration configuration = socket.sslConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(caCertificatePath()));
    socket.setSslConfiguration(configuration);
    socket.setPeerVerifyName(names.value(0)); // whatever names the test gave the certificate
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(serverPort));
    // Without a connection the logs are read as they stand; the caller is not told.
    if (!socket.waitForEncrypted(10000))
        return;
    socket.write("GET " + uri.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // "Connection: close" makes nginx close after the answer, which ends this loop.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        socket.readAll();
    // Each request is written to both logs, so both must show the line. The space after the path
    // keeps barrier 1 from being found in the line of barrier 12. After 10 seconds the wait is
    // given up and the caller reads what is there.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()
           && !(readFile(path(QStringLiteral("access.log"))).contains((uri + QLatin1Char(' ')).toLatin1())
                && readFile(path(QStringLiteral("protocol.log"))).contains((uri + QLatin1Char(' ')).toLatin1())))
        QThread::msleep(2);
}

// Each call settles the logs first and so costs a TLS connection. The requests made for that are
// left out, so line positions and counts cover the other requests alone.
QStringList NginxServer::logLines(const QString& name) const
{
    settleLogs();
    const QString text = QString::fromUtf8(readFile(path(name)));
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(barrierPrefix))
            lines.append(line);
    }
    return lines;
}

QStringList NginxServer::accessLogLines() const
{
    return logLines(QStringLiteral("access.log"));
}

QStringList NginxServer::protocolLogLines() const
{
    return logLines(QStringLiteral("protocol.log"));
}

int NginxServer::requestCount(const QString& uri, int fromLine) const
{
    int count = 0;
    for (const QString& line : accessLogLines().mid(fromLine))
        count += line.startsWith(uri + QLatin1Char(' ')) ? 1 : 0;
    return count;
}

// Call it after start(), which creates ca.pem. The variable stays set for the rest of the process,
// and child processes started later inherit it.
bool trustServerCa(const NginxServer& server, QString* error)
{
    qputenv("KV_EXTRA_CA_BUNDLE", server.caCertificatePath().toLocal8Bit());
    return installExtraCaCertificates(error);
}
