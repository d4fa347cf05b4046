#include "transfer/downloader.h"

#include "transfer/fetchpolicy.h"
#include "transfer/progressinfo.h"
#include "transfer/serverprotocol.h"
#include "transfer/transferwait.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QSslConfiguration>
#include <QUrl>

DownloadSettings::DownloadSettings(const QString& url, const QString& caption, const QString& userAgent,
                                   int timeoutMs, const QMap<QByteArray, QByteArray>& extraHeaders)
    : url(url)
    , caption(caption)
    , userAgent(userAgent)
    , timeoutMs(timeoutMs)
    , extraHeaders(extraHeaders)
    , maxBodySize(-1)
{
}

namespace {
// A manager used for one request never sends a cookie back; a shared one must not either.
class CookielessJar : public QNetworkCookieJar
{
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};
}

QNetworkRequest buildDownloadRequest(const DownloadSettings& settings)
{
    QNetworkRequest request;
    if (settings.url.startsWith(QLatin1String("https://"))) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setProtocol(QSsl::SecureProtocols);
        request.setSslConfiguration(ssl);
        // HTTP/2 where the server offers it by ALPN: a shared manager's pointer, catalogue and
        // payloads then go as streams of one connection instead of one connection each way.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    }
    request.setUrl(QUrl(settings.url, QUrl::TolerantMode));
    request.setRawHeader("User-Agent", settings.userAgent.toUtf8());
    for (auto it = settings.extraHeaders.cbegin(); it != settings.extraHeaders.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    return request;
}

CDownloader::CDownloader(QObject* parent)
    : QObject(parent)
{
}

CDownloader::~CDownloader()
{
    // A reply of a shared manager is not in this object's tree. Scheduled deletions wait for
    // the loop that scheduled them, which the next download's modal loop is not, so a run of
    // downloads from one slot would keep every reply until the slot returns.
    delete reply;
}

bool CDownloader::download(const DownloadSettings& newSettings)
{
    settings = newSettings;
    cleanUpEarlierTransfer();
    QNetworkAccessManager* network = managerForTransfer();
    lastPercent = 0;
    bodyLimit = settings.maxBodySize;
    certificateErrors.clear();
    httpStatus = 0;
    timedOut = false;
    completed = false;
    failed = false;
    done = false;

    auto* record = new CProgressThreadInfo;
    record->cancelable = true;
    record->title = settings.caption;
    record->labelText = settings.url;
    record->timeLimitMs = settings.timeoutMs;
    info = record;

    startRequest(network);

    LoopTransferWait withoutWindow;
    TransferWait* wait = settings.wait ? settings.wait : &withoutWindow;
    timedOut = wait->wait(record) && !completed && !failed;

    done = true;
    if (reply) {
        if (replyToStop(reply))
            reply->close(); // aborts the transfer; its late signals meet done
        reply->deleteLater();
    }
    return completed && !failed;
}

void CDownloader::cleanUpEarlierTransfer()
{
    if (manager && manager != settings.sharedManager && manager->parent() == this)
        manager->deleteLater();
    manager = nullptr;
    if (info)
        info->deleteLater();
    if (reply) {
        disconnect(reply, nullptr, this, nullptr);
        if (replyToStop(reply))
            reply->close();
        reply->deleteLater();
    }
}

QNetworkAccessManager* CDownloader::managerForTransfer()
{
    // A shared manager stays with its owner; an own one is a child of this downloader.
    manager = settings.sharedManager ? settings.sharedManager.data() : new QNetworkAccessManager(this);
    return manager;
}

void CDownloader::startRequest(QNetworkAccessManager* network)
{
    QNetworkRequest request = buildDownloadRequest(settings);
    http2Allowed = request.attribute(QNetworkRequest::Http2AllowedAttribute).toBool()
        && !keepsToHttp1(network, request.url());
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2Allowed);
    QNetworkReply* r = network->get(request);
    reply = r;
    // Connected per reply, so that replies of other downloads on a shared manager stay apart.
    connect(r, &QNetworkReply::finished, this, [this, r] { replyFinished(r); });
    connect(r, &QNetworkReply::downloadProgress, this, &CDownloader::replyDownloadProgress);
    connect(r, &QNetworkReply::errorOccurred, this, &CDownloader::replyError);
    connect(r, &QNetworkReply::metaDataChanged, this, [this, r] {
        if (!done)
            httpStatus = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        noteServerProtocol(manager, r);
        checkAnnouncedSize(r);
    });
    // Progress reports come at most every 150 ms; readyRead comes with every piece received.
    connect(r, &QNetworkReply::readyRead, this, [this, r] { checkReceivedSize(r->bytesAvailable()); });
    // Recorded before the handshake fails, so that the failure can name the reason.
    connect(r, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) {
        if (!done)
            certificateErrors = errors;
    });
}

namespace {
// An error page is not the file: it may be larger than a small file's limit, up to this, so that
// the log shows the server's own error (404 and the like) rather than a size refusal.
constexpr qint64 errorPageLimit = 64 * 1024;
}

void CDownloader::checkAnnouncedSize(QNetworkReply* r)
{
    if (failed || done || settings.maxBodySize < 0)
        return;
    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    bodyLimit = status >= 400 ? qMax(settings.maxBodySize, errorPageLimit) : settings.maxBodySize;
    bool known = false;
    const qint64 announced = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && announced > bodyLimit)
        refuseOversizedBody();
}

void CDownloader::checkReceivedSize(qint64 bytesReceived)
{
    if (!failed && !done && bodyLimit >= 0 && bytesReceived > bodyLimit)
        refuseOversizedBody();
}

void CDownloader::refuseOversizedBody()
{
    failed = true;
    errorString = tr("Die Antwort des Servers ist größer als die erlaubten %1 Bytes.")
                      .arg(bodyLimit);
    body.clear();
    if (reply && replyToStop(reply))
        reply->abort(); // drops what was buffered; its cancellation error meets failed
    announceEnd();
}

void CDownloader::announceEnd()
{
    if (info)
        info->announceEnd();
}

void CDownloader::replyFinished(QNetworkReply* r)
{
    if (failed || done)
        return;
    body = r->readAll();
    checkReceivedSize(body.size());
    if (failed)
        return;
    completed = true;
    announceEnd();
}

void CDownloader::replyDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    if (failed || done)
        return;
    checkReceivedSize(qMax(bytesReceived, bytesTotal));
    if (failed || !info)
        return;
    const int percent = bytesTotal > 0 ? static_cast<int>(bytesReceived * 100 / bytesTotal) : 0;
    if (percent == lastPercent)
        return;
    info->postValue(percent);
    lastPercent = percent;
    emit percentPosted(percent);
}

void CDownloader::replyError(QNetworkReply::NetworkError code)
{
    if (failed || done || code == QNetworkReply::NoError || askAgainOverHttp1(code))
        return;
    failed = true;
    if (reply)
        errorString = replyErrorText(*reply);
    announceEnd();
}

// A request that HTTP/2 failed before any answer (the server refused the stream, or its
// connection closed or broke under it) goes once more, over HTTP/1.1, within the same time
// limit; so do the later requests to that server through the manager.
bool CDownloader::askAgainOverHttp1(QNetworkReply::NetworkError code)
{
    if (!reply || !http2Allowed || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
        || !isHttp2ConnectionFailure(code, 0) || knownServerProtocol(manager, reply->url()) == ServerProtocol::Http1)
        return false;
    keepToHttp1(manager, reply->url());
    disconnect(reply, nullptr, this, nullptr);
    reply->deleteLater();
    startRequest(manager);
    return true;
}

bool replyToStop(const QNetworkReply* r)
{
    return r->isRunning() && r->error() == QNetworkReply::NoError;
}

QString replyErrorText(const QNetworkReply& reply)
{
    const QString text = reply.errorString();
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return text;
    // Qt 5 makes the text of an error status from the English source it only marks for translation
    // (QHttpThreadDelegate): it is made again here from Qt's installed catalogue, and a German run
    // reads it in German.
    const QLatin1String start("Error transferring "), separator(" - server replied: ");
    const int at = text.lastIndexOf(separator);
    if (text.startsWith(start) && at >= start.size()) {
        QString reason = text.mid(at + separator.size());
        if (reason.isEmpty())
            reason = QString::number(status.toInt());
        return QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
            .arg(text.mid(start.size(), at - start.size()), reason);
    }
    const bool noReason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().isEmpty();
    if (noReason && text.endsWith(QLatin1String(": ")))
        return text + QString::number(status.toInt());
    return text;
}

QString certificateErrorText(const QList<QSslError>& errors)
{
    QStringList texts;
    for (const QSslError& error : errors) {
        if (!texts.contains(error.errorString()))
            texts << error.errorString();
    }
    return texts.join(QLatin1String("; "));
}

QString updateServerBaseUrl(const QString& serverHost, int year)
{
    return QLatin1String("https://") % serverHost % QLatin1String("/kvb_update/")
        % QString::number(year) % QLatin1Char('/');
}

void setupServerDownload(const QString& serverHost, int year, DownloadSettings& out, const QString& caption,
                         const QString& fileName, QString& baseUrl)
{
    out = DownloadSettings(QString(), QStringLiteral("Downloading..."), QStringLiteral("Brenlow-Agent"), 60000, {});
    baseUrl = updateServerBaseUrl(serverHost, year);
    // The window sets its display name and the application name to the same text.
    out.userAgent = QCoreApplication::applicationName();
    out.caption = caption;
    out.timeoutMs = 300000;
    // The name comes from downloaded data: encoded, it stays one path segment of the year folder.
    out.url = baseUrl + QString::fromLatin1(QUrl::toPercentEncoding(fileName));
}

namespace {
const char sharedManagerName[] = "kv_shared_access_manager";
}

QNetworkAccessManager* sharedAccessManager(QObject* owner)
{
    if (!owner)
        return nullptr;
    auto* network = owner->findChild<QNetworkAccessManager*>(QLatin1String(sharedManagerName),
                                                             Qt::FindDirectChildrenOnly);
    if (!network) {
        network = new QNetworkAccessManager;
        adoptSharedAccessManager(owner, network);
    }
    return network;
}

void adoptSharedAccessManager(QObject* owner, QNetworkAccessManager* network)
{
    network->setParent(owner);
    network->setObjectName(QLatin1String(sharedManagerName));
    network->setCookieJar(new CookielessJar(network));
}

namespace {
// A child of the shared manager that remembers how its siblings are made.
class SiblingMaker : public QObject
{
public:
    using QObject::QObject;
    std::function<QNetworkAccessManager*()> make;
};

const char siblingMakerName[] = "kv_sibling_maker";
}

void setSiblingMaker(QNetworkAccessManager* network, std::function<QNetworkAccessManager*()> maker)
{
    auto* holder = network->findChild<SiblingMaker*>(QLatin1String(siblingMakerName), Qt::FindDirectChildrenOnly);
    if (!holder) {
        holder = new SiblingMaker(network);
        holder->setObjectName(QLatin1String(siblingMakerName));
    }
    holder->make = std::move(maker);
}

QNetworkAccessManager* siblingAccessManager(QNetworkAccessManager* network, int index)
{
    if (!network || index < 1 || index >= maxAccessManagers)
        return nullptr;
    const QString name = QStringLiteral("kv_sibling_%1").arg(index);
    auto* sibling = network->findChild<QNetworkAccessManager*>(name, Qt::FindDirectChildrenOnly);
    if (sibling)
        return sibling;
    const auto* holder = network->findChild<SiblingMaker*>(QLatin1String(siblingMakerName), Qt::FindDirectChildrenOnly);
    sibling = holder && holder->make ? holder->make() : new QNetworkAccessManager;
    sibling->setParent(network);
    sibling->setObjectName(name);
    sibling->setCookieJar(new CookielessJar(sibling));
    return sibling;
}
