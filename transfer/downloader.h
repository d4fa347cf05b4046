#pragma once
#include <QByteArray>
#include <QMap>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>

#include <functional>

class CProgressThreadInfo;
class QNetworkAccessManager;
class TransferWait;

// How one file is fetched. Passed by value.
struct DownloadSettings
{
    explicit DownloadSettings(const QString& url = QString(),
                              const QString& caption = QStringLiteral("Downloading..."),
                              const QString& userAgent = QStringLiteral("Brenlow-Agent"),
                              int timeoutMs = 60000,
                              const QMap<QByteArray, QByteArray>& extraHeaders = {});

    QString url;
    QString caption;
    QString userAgent;
    int timeoutMs;
    QMap<QByteArray, QByteArray> extraHeaders;
    // How the caller waits: a progress dialog, or (null) a local event loop without a window.
    TransferWait* wait = nullptr;
    // The largest body accepted; a reply that announces or delivers more is aborted.
    // Negative: no limit (set so by the constructor).
    qint64 maxBodySize;
    // Optional access manager shared by several downloads so that connections are reused;
    // null: the downloader makes its own for the transfer.
    QPointer<QNetworkAccessManager> sharedManager;
};

// Fetches one file with a single GET; synchronous for the caller, who waits as the settings say
// (in the window, the modal loop of a progress dialog).
class CDownloader : public QObject
{
    Q_OBJECT
public:
    explicit CDownloader(QObject* parent = nullptr);
    ~CDownloader() override;

    // True when the reply finished without an error; then body holds it, else errorString
    // tells why (empty when the time limit ran out or the dialog was closed).
    bool download(const DownloadSettings& settings);

    QByteArray body;
    QString errorString;
    // What the TLS layer found wrong with the server's certificate, when it refused it.
    QList<QSslError> certificateErrors;
    // The status of the server's answer; 0: no answer came (a network failure, the time limit).
    int httpStatus = 0;
    // The time limit ran out before the transfer ended.
    bool timedOut = false;

signals:
    // A new percentage was handed to the progress dialog.
    void percentPosted(int percent);

private slots:
    void replyFinished(QNetworkReply* r);
    void replyDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void replyError(QNetworkReply::NetworkError code);

private:
    void checkAnnouncedSize(QNetworkReply* r);
    void checkReceivedSize(qint64 bytesReceived);
    void refuseOversizedBody();
    void cleanUpEarlierTransfer();
    QNetworkAccessManager* managerForTransfer();
    void startRequest(QNetworkAccessManager* network);
    void announceEnd();
    bool askAgainOverHttp1(QNetworkReply::NetworkError code);

    QPointer<QNetworkAccessManager> manager;
    QPointer<CProgressThreadInfo> info;
    QPointer<QNetworkReply> reply;
    int lastPercent = 0;
    DownloadSettings settings;
    qint64 bodyLimit = -1; // settings.maxBodySize, or more for an error page
    bool completed = false;
    bool failed = false;
    bool done = false;
    bool http2Allowed = false; // for the request out
};

// The GET request for settings: only a URL starting with "https://" (exactly so) gets an
// explicit SSL configuration and allows HTTP/2; the User-Agent and extra headers are set as raw headers.
QNetworkRequest buildDownloadRequest(const DownloadSettings& settings);

// Whether r has yet to be stopped: it runs and has reported no error. A reply that has reported
// its error has its end on its way from the network thread; stopping it would be a second error,
// which the network layer refuses with a warning.
bool replyToStop(const QNetworkReply* r);

// Base URL of a catalogue year on the update server: https://<host>/kvb_update/<year>/
QString updateServerBaseUrl(const QString& serverHost, int year);

// Qt's text for a failed reply, an error status's in the language of Qt's installed catalogue. An
// HTTP/2 answer carries no reason phrase, so Qt's "server replied: <reason>" would end in nothing:
// the status code stands there instead.
QString replyErrorText(const QNetworkReply& reply);

// The certificate errors as one text for a log line: each distinct error once, in Qt's words.
QString certificateErrorText(const QList<QSslError>& errors);

// Fills out for a file of the update server (300 s limit, the application's name as User-Agent)
// and returns the year's base URL. How the caller waits and which manager it shares stay unset.
void setupServerDownload(const QString& serverHost, int year, DownloadSettings& out,
                         const QString& caption, const QString& fileName, QString& baseUrl);

// The access manager that the downloads of owner share, created on first use as its child.
QNetworkAccessManager* sharedAccessManager(QObject* owner);
// Makes network (a subclass that watches the transfers, say) the manager that owner's downloads
// share, set up as sharedAccessManager sets up its own; call it before the first download.
void adoptSharedAccessManager(QObject* owner, QNetworkAccessManager* network);

// Over HTTP/1.1 the fetch queue also sends through siblings of the shared manager
// (maxAccessManagers in fetchpolicy.h). Sibling index (1 .. maxAccessManagers - 1) of network,
// made on first use as its child: without cookies as the shared one, and of the kind the sibling
// maker set for network, when one is set.
QNetworkAccessManager* siblingAccessManager(QNetworkAccessManager* network, int index);
// How network's siblings are made (a subclass that counts its transfers into network's, say);
// set before the first sibling is asked for.
void setSiblingMaker(QNetworkAccessManager* network, std::function<QNetworkAccessManager*()> maker);
