#include "transfer/resumablefetch.h"

#include "transfer/downloader.h"
#include "transfer/serverprotocol.h"

#include <QNetworkAccessManager>

#include <limits>

namespace {
// An error page is not the file: it may be larger than a small file's limit, up to this, so that
// the log shows the server's own error rather than a size refusal.
constexpr qint64 errorPageLimit = 64 * 1024;

// The first byte of a "Content-Range: bytes <first>-<last>/<total>" answer, or -1.
qint64 rangeStart(const QByteArray& contentRange)
{
    const QByteArray value = contentRange.trimmed();
    if (!value.startsWith("bytes "))
        return -1;
    bool valid = false;
    const qint64 first = value.mid(6).split('-').value(0).toLongLong(&valid);
    return valid ? first : -1;
}

// Its total, or -1 when the server does not give it ("*").
qint64 rangeTotal(const QByteArray& contentRange)
{
    const int slash = contentRange.indexOf('/');
    bool valid = false;
    const qint64 total = slash < 0 ? -1 : contentRange.mid(slash + 1).trimmed().toLongLong(&valid);
    return valid ? total : -1;
}
}

void ConnectionProgress::received(qint64 count, qint64 stallBytes)
{
    bytes += count;
    sinceCheck += count;
    if (sinceCheck >= stallBytes) {
        sinceCheck = 0;
        sinceStallBytes.start();
    }
}

qint64 ConnectionProgress::msSinceStallBytes() const
{
    return sinceStallBytes.isValid() ? sinceStallBytes.elapsed() : std::numeric_limits<qint64>::max();
}

ResumableFetch::ResumableFetch(QNetworkAccessManager* network, const DownloadSettings& settings,
                               const FetchPolicy& policy, std::shared_ptr<BodyConsumer> consumer, QObject* parent)
    : QObject(parent)
    , network(network)
    , fetchSettings(settings)
    , policy(policy)
    , consumer(std::move(consumer))
{
    stallTimer.setSingleShot(true);
    rateTimer.setSingleShot(true);
    pauseTimer.setSingleShot(true);
    resendTimer.setSingleShot(true);
    connect(&stallTimer, &QTimer::timeout, this, &ResumableFetch::stallClockRanOut);
    connect(&rateTimer, &QTimer::timeout, this, &ResumableFetch::checkRate);
    connect(&pauseTimer, &QTimer::timeout, this, &ResumableFetch::startTry);
    connect(&resendTimer, &QTimer::timeout, this, [this] { sendRequest(); });
}

ResumableFetch::~ResumableFetch()
{
    retireReply();
    delete retired;
}

void ResumableFetch::start()
{
    if (started)
        return;
    started = true;
    startTry();
}

void ResumableFetch::abort()
{
    if (ended)
        return;
    started = true;
    retireReply();
    finish(false, QString());
}

QByteArray ResumableFetch::takeBody()
{
    QByteArray taken;
    taken.swap(body);
    return taken;
}

void ResumableFetch::startTry()
{
    ++tries;
    sendRequest();
}

// Over HTTP/2 (or before the server's protocol is known) a body that may be larger than a part
// is asked for a part at a time. Once an answer gave no total, the rest comes in one.
qint64 ResumableFetch::partEnd(const QUrl& url) const
{
    if (!consumer || ownConnection || policy.http2PartBytes <= 0 || keepsToHttp1(network, url)
        || knownServerProtocol(network, url) == ServerProtocol::Http1 || (held > 0 && wholeSize < 0))
        return -1;
    const qint64 size = wholeSize >= 0 ? wholeSize : fetchSettings.maxBodySize;
    if (size >= 0 && size - held <= policy.http2PartBytes)
        return -1;
    return held + policy.http2PartBytes - 1;
}

// The answer was a part of a body that goes on after it: the part asked for, or less of it (a
// server may send less than a range asks for, the last, open-ended one included). Only a part
// that brought bytes is continued, so that a server sending none cannot keep the try going.
bool ResumableFetch::partFollows() const
{
    if (status != 206 || requestBytes == 0)
        return false;
    if (wholeSize >= 0)
        return held < wholeSize;
    return askedEnd >= 0 && held > askedEnd;
}

void ResumableFetch::hold()
{
    onHold = true;
}

void ResumableFetch::release()
{
    onHold = false;
    if (waitingToSend && !ended)
        resendTimer.start(0);
}

void ResumableFetch::withdrawUnanswered()
{
    if (!reply || ended || headersRead || requestBytes > 0)
        return;
    stallTimer.stop();
    rateTimer.stop();
    retireReply();
    waitingToSend = true;
}

namespace {
constexpr qint64 consumerReadBuffer = 1 << 20;
}

// Clocks::Continue: the next part of the body within the same try, whose clocks go on.
void ResumableFetch::sendRequest(Clocks clocks)
{
    retireReply();
    if (onHold) {
        // Sent on release(), with clocks of its own as any request that waited.
        stallTimer.stop();
        rateTimer.stop();
        waitingToSend = true;
        emit paused();
        return;
    }
    waitingToSend = false;
    status = 0;
    requestBytes = 0;
    tryOffset = 0;
    errorPageBytes = 0;
    stalled = false;
    wrongRange = false;
    headersRead = false;
    QNetworkRequest request = buildDownloadRequest(fetchSettings);
    // A fetch on a connection of its own keeps to HTTP/1.1, where Qt keeps to the read buffer;
    // so does every fetch from a server whose HTTP/2 failed a request.
    // A sibling manager is only sent through once the server is known to answer over HTTP/1.1:
    // without HTTP/2 on offer, Qt opens its six connections at once instead of one first.
    http2Allowed = request.attribute(QNetworkRequest::Http2AllowedAttribute).toBool() && !ownConnection
        && sender() == network && !keepsToHttp1(network, request.url());
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2Allowed);
    if (shared && http2Allowed && knownServerProtocol(network, request.url()) == ServerProtocol::Http2) {
        if (!shared->roomOnConnection()) {
            stallTimer.stop();
            rateTimer.stop();
            waitingToSend = true;
            emit connectionFull();
            return;
        }
        shared->sentAsStream();
    }
    // Up to this size the network thread writes a body straight into one buffer instead of
    // handing it over piece by piece: over HTTP/1.1 most of the cost of a large file. For a body
    // a consumer takes no larger than a part, so that a file holds no more than a part in memory
    // over HTTP/1.1 either.
    const qint64 oneBuffer = qint64(64) << 20;
    request.setAttribute(QNetworkRequest::MaximumDownloadBufferSizeAttribute,
                         consumer && policy.http2PartBytes > 0 ? qMin(oneBuffer, policy.http2PartBytes) : oneBuffer);
    // A range of a body the network layer unpacks on the fly would not fit the bytes held.
    request.setRawHeader("Accept-Encoding", "identity");
    askedEnd = partEnd(request.url());
    if (held > 0 || askedEnd >= 0) {
        const QByteArray last = askedEnd >= 0 ? QByteArray::number(askedEnd) : QByteArray();
        request.setRawHeader("Range", "bytes=" + QByteArray::number(held) + '-' + last);
        // Only the same body continues; another one comes whole.
        if (held > 0 && !entityTag.isEmpty())
            request.setRawHeader("If-Range", entityTag);
    }
    QNetworkReply* r = sender()->get(request);
    reply = r;
    // A consumer takes the body as it comes and holds none of it: the network thread waits for it
    // instead of piling up what arrives faster than the consumer works.
    if (consumer)
        r->setReadBufferSize(consumerReadBuffer);
    connect(r, &QNetworkReply::metaDataChanged, this, &ResumableFetch::readHeaders);
    connect(r, &QNetworkReply::readyRead, this, &ResumableFetch::readBody);
    connect(r, &QNetworkReply::downloadProgress, this, &ResumableFetch::reportProgress);
    connect(r, &QNetworkReply::finished, this, &ResumableFetch::endTry);
    // The error ends the try as well: after some failures of an HTTP/2 connection Qt 5 reports
    // the error twice and never finishes the reply.
    connect(r, &QNetworkReply::errorOccurred, this, &ResumableFetch::endTry);
    // Recorded before the handshake fails, so that the failure can name the reason.
    connect(r, &QNetworkReply::sslErrors, this, [this](const QList<QSslError>& errors) { sslErrors = errors; });
    if (clocks == Clocks::Restart)
        startClocks();
}

// A try's clocks start when its request goes out and run on over the parts of the body it asks for.
void ResumableFetch::startClocks()
{
    tryBytes = 0;
    bytesSinceStallCheck = 0;
    stallTimer.start(policy.stallMs);
    tryClock.start();
    sharedAtTryStart = shared ? shared->total() : 0;
    if (policy.minBytesPerSecond > 0)
        rateTimer.start(policy.rateGraceMs);
}

// A server that answers a part of the body with the whole of it (it ignores ranges, or the body
// changed since the parts before): over HTTP/2 the whole would pile up in the network layer.
void ResumableFetch::askOverOwnConnection()
{
    ownConnection = true;
    dropHeld();
    retireReply();
    resendTimer.start(0);
}

bool ResumableFetch::resumesAt(qint64 offset) const
{
    return status == 206 && rangeStart(reply->rawHeader("Content-Range")) == offset;
}

void ResumableFetch::readHeaders()
{
    // Once per try: a second call would take this try's own bytes for an earlier one's.
    if (!reply || ended || headersRead)
        return;
    headersRead = true;
    if (shared)
        shared->answered();
    stallTimer.start(policy.stallMs);
    status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Kept to HTTP/1.1, the answer does not tell what the server offers.
    if (http2Allowed)
        noteServerProtocol(network, reply);
    emit answered();
    if (!reply || ended)
        return;
    if (askedEnd >= 0 && status == 200 && reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()) {
        askOverOwnConnection();
        return;
    }
    const bool resumed = resumesAt(held);
    if (status < 400 && !resumed)
        dropHeld(); // the whole body follows
    if (status == 206 && !resumed) {
        // A part that does not continue what is held: the next try asks for the whole body.
        wrongRange = true;
        reply->abort();
        return;
    }
    tryOffset = resumed ? held : 0;
    if (status < 400 && reply->hasRawHeader("ETag"))
        entityTag = reply->rawHeader("ETag");
    const qint64 limit = fetchSettings.maxBodySize;
    bodyLimit = limit < 0 ? -1 : status >= 400 ? qMax(limit, errorPageLimit) : limit;
    bool known = false;
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (status < 300)
        wholeSize = resumed ? rangeTotal(reply->rawHeader("Content-Range")) : known ? announced : -1;
    const qint64 before = status >= 400 ? 0 : held;
    if (bodyLimit >= 0 && ((known && before + announced > bodyLimit) || (status < 300 && wholeSize > bodyLimit)))
        refuseOversizedBody();
}

void ResumableFetch::readBody()
{
    if (!reply || ended)
        return;
    const QByteArray piece = reply->readAll();
    tryBytes += piece.size();
    requestBytes += piece.size();
    if (shared)
        shared->received(piece.size(), policy.stallBytes);
    bytesSinceStallCheck += piece.size();
    if (bytesSinceStallCheck >= policy.stallBytes) {
        bytesSinceStallCheck = 0;
        stallTimer.start(policy.stallMs);
    }
    // An error page is counted, not kept: the failure is told by the reply's own text.
    if (status >= 400)
        errorPageBytes += piece.size();
    else
        keep(piece);
    if (bodyLimit >= 0 && qMax(held, errorPageBytes) > bodyLimit)
        refuseOversizedBody();
}

void ResumableFetch::keep(const QByteArray& piece)
{
    held += piece.size();
    if (consumer)
        consumer->consume(piece.constData(), piece.size());
    else
        body.append(piece);
}

void ResumableFetch::dropHeld()
{
    held = 0;
    body.clear();
    if (consumer)
        consumer->restart();
}

void ResumableFetch::reportProgress(qint64 received, qint64 total)
{
    if (ended || total <= 0 || status >= 400)
        return;
    // A resumed try or a part counts from the bytes held before it.
    const qint64 whole = wholeSize > 0 ? wholeSize : tryOffset + total;
    const int percent = int((tryOffset + received) * 100 / qMax<qint64>(whole, 1));
    if (percent == lastPercent)
        return;
    lastPercent = percent;
    emit progressed(percent);
}

void ResumableFetch::stall()
{
    if (!reply || ended)
        return;
    // A reply that has failed has nothing more to stop: its try ends here, whether or not Qt
    // ever finishes it.
    if (!replyToStop(reply)) {
        endTry();
        return;
    }
    stalled = true;
    reply->abort(); // ends the try through endTry
}

// A stream of an HTTP/2 connection may wait behind the others (beyond the server's limit of
// streams, or for its share of the bytes); it has stalled only when the whole connection has.
// So is a body taken over HTTP/1.1 from such a server, whose request may wait for one of Qt's
// few connections while the others bring the queue's bytes.
bool ResumableFetch::judgedByConnection() const
{
    return shared && knownServerProtocol(network, reply->url()) == ServerProtocol::Http2;
}

void ResumableFetch::stallClockRanOut()
{
    if (!reply || ended)
        return;
    const qint64 quiet = judgedByConnection() ? shared->msSinceStallBytes() : policy.stallMs;
    if (quiet < policy.stallMs) {
        stallTimer.start(int(policy.stallMs - quiet));
        return;
    }
    stall();
}

// Checked when the try's bytes would fall behind the least average rate if nothing more came;
// over HTTP/2 the bytes of the connection since the try went out count.
void ResumableFetch::checkRate()
{
    if (!reply || ended)
        return;
    const qint64 elapsed = tryClock.elapsed();
    const qint64 bytes = judgedByConnection() ? shared->total() - sharedAtTryStart : tryBytes;
    if (bytes * 1000 < policy.minBytesPerSecond * elapsed) {
        stall();
        return;
    }
    const qint64 due = bytes * 1000 / policy.minBytesPerSecond - elapsed + 1;
    rateTimer.start(int(qBound<qint64>(1, due, std::numeric_limits<int>::max())));
}

void ResumableFetch::refuseOversizedBody()
{
    dropHeld();
    retireReply();
    finish(false, tr("Die Antwort des Servers ist größer als die erlaubten %1 Bytes.").arg(bodyLimit));
}

void ResumableFetch::endTry()
{
    if (!reply || ended)
        return;
    if (reply->isOpen())
        readBody(); // what came with the end; an aborted reply has nothing more
    if (ended)
        return;
    const QNetworkReply::NetworkError code = reply->error();
    if (code == QNetworkReply::NoError && partFollows()) {
        sendRequest(Clocks::Continue);
        return;
    }
    stallTimer.stop();
    rateTimer.stop();
    // A part without a byte of a body still short of its total fails the try.
    const bool cameShort = code == QNetworkReply::NoError && status == 206 && wholeSize >= 0 && held < wholeSize;
    if (code == QNetworkReply::NoError && !cameShort) {
        retireReply();
        finish(true, QString());
        return;
    }
    const QString text = cameShort ? tr("Die Antwort des Servers endete nach %1 von %2 Bytes.").arg(held).arg(wholeSize)
        : stalled                  ? QString()
                                   : replyErrorText(*reply);
    // An HTTP/2 connection that died, went silent or refused the stream under the try: the
    // following requests to the server go over HTTP/1.1, each try on a connection of its own,
    // instead of onto the same connection again.
    const bool http2Failed = mayHaveBeenHttp2() && (stalled || isHttp2ConnectionFailure(code, status));
    if (http2Failed)
        keepToHttp1(network, reply->url());
    // Not an answer that failed but a request the server never took: it goes again without
    // counting as a try, at once or, when held, once the ended connection has drained. It counts
    // against the resends only when no answer of the queue came since the last time: a server
    // that ends its connections after a few requests each (a GOAWAY refusing the streams above
    // them) is making progress, however often one file is refused.
    const bool unanswered = !headersRead && requestBytes == 0 && !stalled;
    if (unanswered && resends < policy.maxResends && (http2Failed || isUnprocessedRequest(code, text))) {
        const qint64 answers = shared ? shared->answerCount() : 0;
        if (!shared || answers == answersAtRefusal) {
            ++resends;
            // What the queue takes back at a GOAWAY includes the streams the server still
            // answers (Qt tells none from the others): a server that ends each connection after
            // a request or two brings nothing over HTTP/2.
            if (mayHaveBeenHttp2())
                keepToHttp1(network, reply->url());
        }
        answersAtRefusal = answers;
        retireReply();
        waitingToSend = true;
        emit unprocessed(code == QNetworkReply::ContentReSendError || text.contains(QLatin1String("GOAWAY")));
        if (!onHold)
            resendTimer.start(0);
        return;
    }
    const bool transient = wrongRange || cameShort || http2Failed
        || classifyTryFailure(code, status, stalled) == TryFailure::Transient;
    const bool again = transient && tries < policy.attempts;
    retireReply();
    if (!again) {
        dropHeld();
        finish(false, text);
        return;
    }
    pauseTimer.start(policy.firstPauseMs << qMin(tries - 1, 16));
    emit paused();
}

// A request that may have gone as a stream: HTTP/2 was allowed, and the server is not known to
// answer over HTTP/1.1 (the first requests go before its first answer tells).
bool ResumableFetch::mayHaveBeenHttp2() const
{
    if (!http2Allowed)
        return false;
    if (headersRead)
        return reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    return knownServerProtocol(network, reply->url()) != ServerProtocol::Http1;
}

void ResumableFetch::retireReply()
{
    if (!reply)
        return;
    disconnect(reply, nullptr, this, nullptr);
    if (replyToStop(reply))
        reply->abort();
    // The previous one ended in an earlier turn of the loop; none of its signals is running.
    delete retired;
    retired = reply;
    reply = nullptr;
}

void ResumableFetch::finish(bool success, const QString& text)
{
    stallTimer.stop();
    rateTimer.stop();
    pauseTimer.stop();
    resendTimer.stop();
    ended = true;
    ok = success;
    error = text;
    emit finished();
}
