#pragma once
#include <QNetworkReply>

// Qt opens at most this many HTTP/1.1 connections to one server through one access manager; a
// request beyond them would wait unsent while its clocks ran, so the fetch queue never has more
// out at once through one manager over HTTP/1.1, nor at all before it knows the server's protocol.
constexpr int maxRequestsInFlight = 6;
// Once the server is known to answer over HTTP/1.1, the queue sends through this many access
// managers at most (the shared one and its siblings), maxRequestsInFlight each: at most 48
// connections to the server (curl takes 50 at once, a browser 6).
constexpr int maxAccessManagers = 8;
// Over HTTP/2 the requests are streams of one connection. Qt opens as many at once as the
// server's SETTINGS_MAX_CONCURRENT_STREAMS allows and holds the rest back; this is the queue's own
// cap on top (nginx allows 128 by default, most servers 100 or more).
constexpr int maxStreamsInFlight = 100;

// How files fetched ahead are fetched: how many at once, how much may wait ahead, how a try that
// failed on the way is tried again. Passed by value.
struct FetchPolicy {
    // Requests in flight together through one access manager over HTTP/1.1, a few connections
    // as browsers keep them, and in all until the server's protocol is known. No more than the
    // queue takes (maxRequestsInFlight).
    int maxInFlight = 6;
    // Access managers sent through over HTTP/1.1, maxInFlight each (at most maxAccessManagers).
    int http1Managers = maxAccessManagers;
    // Requests in flight together over HTTP/2, as streams of one connection (at most
    // maxStreamsInFlight). Over a link with a long round trip, many small files come about this
    // many times faster than one at a time.
    int maxStreams = maxStreamsInFlight;
    // Bytes fetched or being fetched that the caller has not taken yet (by the sizes it expects).
    qint64 maxBytesAhead = qint64(128) << 20;
    // Files waiting ahead at most, so that their bookkeeping stays small however many files
    // a catalogue lists; enough to keep every request in flight busy, over HTTP/1.1 and over HTTP/2.
    int maxWaiting = 64;
    int maxWaitingHttp2 = 2 * maxStreamsInFlight;
    // Tries in all when a try fails on the way; the pause before each further one doubles.
    int attempts = 4;
    int firstPauseMs = 1000;
    // Fewer than stallBytes in this long: the try has stalled, which counts as failing on the
    // way. A server that trickles a byte now and then holds a try no longer than one that is silent.
    int stallMs = 60000;
    qint64 stallBytes = 1024;
    // Past the first rateGraceMs of a try, it must have brought minBytesPerSecond on average over
    // its whole time so far, or it has stalled as well: a try of N bytes ends after at most
    // max(rateGraceMs, N / minBytesPerSecond), however the server spaces out its bytes.
    int rateGraceMs = 30000;
    qint64 minBytesPerSecond = 4096;
    // A request the server did not process because its connection ended (an HTTP/2 GOAWAY or
    // refused stream, a connection closed before any byte of the answer) is sent again on a new
    // connection without using up a try; this many times per file, then it counts as a failed try.
    int maxResends = 16;
    // Streams sent on one HTTP/2 connection before it is drained and renewed, until a server's
    // GOAWAY shows a lower limit of its own. A GOAWAY that refuses no stream makes Qt 5 drop a
    // request handed to the connection after it, neither sent nor failed (it waited for the
    // stall time), so a connection is renewed before the common servers end it (nginx: after
    // 1,000 requests). 0: no limit until a GOAWAY.
    int streamsPerConnection = 900;
    // Over HTTP/2 a body streamed to a consumer larger than this comes in parts of this size, one
    // request after another: Qt 5 takes in whatever a stream brings, however far its reader is
    // behind, so one part is what may pile up per file. 0: in one request.
    qint64 http2PartBytes = qint64(8) << 20;
};

// Whether a failed try is worth another: a connection reset or closed early, a stall or a
// server error (5xx) may pass; a refusal (4xx), a TLS failure or an oversized body will not.
enum class TryFailure { Transient, Final };
TryFailure classifyTryFailure(QNetworkReply::NetworkError error, int httpStatus, bool stalled);

// Whether a try that ended with error and no byte of an answer was never processed by the server:
// its connection went away under it (GOAWAY, a refused stream, a close or reset before the answer).
bool isUnprocessedRequest(QNetworkReply::NetworkError error, const QString& errorText);

// Whether a request over HTTP/2 that ended with error below an error status failed through its
// connection rather than through its own answer: the connection closed or broke the protocol
// under it (which ends every stream of it), or the server refused the stream.
bool isHttp2ConnectionFailure(QNetworkReply::NetworkError error, int httpStatus);
