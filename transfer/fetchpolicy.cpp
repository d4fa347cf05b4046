#include "transfer/fetchpolicy.h"

TryFailure classifyTryFailure(QNetworkReply::NetworkError error, int httpStatus, bool stalled)
{
    if (stalled || (httpStatus >= 500 && httpStatus <= 599))
        return TryFailure::Transient;
    if (httpStatus >= 400)
        return TryFailure::Final;
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
    // Below a 4xx status: an HTTP/2 stream the server reset on the way, as nginx does when its
    // upstream cut the body; the same as a connection closed early over HTTP/1.1.
    case QNetworkReply::InternalServerError:
        return TryFailure::Transient;
    default:
        return TryFailure::Final;
    }
}

bool isUnprocessedRequest(QNetworkReply::NetworkError error, const QString& errorText)
{
    switch (error) {
    case QNetworkReply::ContentReSendError: // streams above a GOAWAY's last one, refused streams
    case QNetworkReply::RemoteHostClosedError:
        return true;
    case QNetworkReply::ProtocolUnknownError:
        // Qt's words for a request given to an HTTP/2 connection that has received its GOAWAY.
        return errorText.contains(QLatin1String("GOAWAY"));
    default:
        return false;
    }
}

bool isHttp2ConnectionFailure(QNetworkReply::NetworkError error, int httpStatus)
{
    if (httpStatus >= 400)
        return false;
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ProtocolFailure: // a frame out of order, a refused stream
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}
