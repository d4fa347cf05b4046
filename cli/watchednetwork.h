#pragma once
#include <QHash>
#include <QNetworkAccessManager>
#include <QString>

// The access manager of an unattended run: it counts the bytes every reply brings, so that the
// run can say what it fetched, and what has come so far of the download it waits for.
class WatchedNetwork : public QNetworkAccessManager
{
    Q_OBJECT
public:
    struct Transfer {
        qint64 received = 0;
        qint64 total = -1; // -1: not announced (yet)
    };

    using QNetworkAccessManager::QNetworkAccessManager;
    // A sibling of the run's manager (several over HTTP/1.1) counts into it.
    void countInto(WatchedNetwork* network) { tally = network; }

    // The bytes of every reply body received so far, error pages and tries again included.
    qint64 bytesReceived() const { return received; }
    // The latest reply for url; received 0, total -1 before it has answered.
    Transfer transfer(const QString& url) const { return latest.value(url); }

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;

private:
    WatchedNetwork* tally = this;
    qint64 received = 0;
    QHash<QString, Transfer> latest;
};

// The manager that the run's downloads share, made a WatchedNetwork on first use as owner's child.
WatchedNetwork* watchedNetwork(QObject* owner);
