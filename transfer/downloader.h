#pragma once
#include <QByteArray>
#include <QMap>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QWidget>

class CProgressThreadInfo;
class QNetworkAccessManager;

// How one file is fetched. Passed by value.
struct DownloadSettings
{
    explicit DownloadSettings(QWidget* parentWidget = nullptr, const QString& url = QString(),
                              const QString& caption = QStringLiteral("Downloading..."),
                              const QString& userAgent = QStringLiteral("Brenlow-Agent"),
                              int timeoutMs = 60000,
                              const QMap<QByteArray, QByteArray>& extraHeaders = {});

    QPointer<QWidget> parentWidget; // null: the desktop
    QString url;
    QString caption;
    QString userAgent;
    int timeoutMs;
    QMap<QByteArray, QByteArray> extraHeaders;
    QPointer<QWidget> centreOn;
    bool offScreen;
    // The largest body accepted; a reply that announces or delivers more is aborted.
    // Negative: no limit (set so by the constructor).
    qint64 maxBodySize;
    // Optional access manager shared by several downloads so that connections are reused;
    // null: the downloader makes its own for the transfer.
    QPointer<QNetworkAccessManager> sharedManager;
};

// Fetches one file with a single GET; synchronous for the caller, who waits in the modal
// loop of an (optionally off-screen) progress dialog.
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

    QPointer<QNetworkAccessManager> manager;
    QPointer<CProgressThreadInfo> info;
    QPointer<QNetworkReply> reply;
    int lastPercent = 0;
    DownloadSettings settings;
    qint64 bodyLimit = -1; // settings.maxBodySize, or more for an error page
    bool completed = false;
    bool failed = false;
    bool done = false;
};

// The GET request for settings: only a URL starting with "https://" (exactly so) gets an
// explicit SSL configuration; the User-Agent and extra headers are set as raw headers.
QNetworkRequest buildDownloadRequest(const DownloadSettings& settings);

// Base URL of a catalogue year on the update server: https://<host>/kvb_update/<year>/
QString updateServerBaseUrl(const QString& serverHost, int year);

// The certificate errors as one text for a log line: each distinct error once, in Qt's words.
QString certificateErrorText(const QList<QSslError>& errors);

// Fills out for a file of the update server (300 s limit, off-screen dialog centred on window,
// the application's display name as User-Agent) and returns the year's base URL.
void setupServerDownload(QWidget* window, const QString& serverHost, int year, DownloadSettings& out,
                         const QString& caption, const QString& fileName, QString& baseUrl);

// The access manager that the downloads of owner share, created on first use as its child.
QNetworkAccessManager* sharedAccessManager(QObject* owner);
