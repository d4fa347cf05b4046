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
        return TryFailure::Transient;
    default:
        return TryFailure::Final;
    }
}
