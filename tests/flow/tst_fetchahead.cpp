#include "cataloguefixture.h"
#include "flow/catalogueloading.h"
#include "flow/serverfetch.h"
#include "flow/updatesearch.h"
#include "httpspeer.h"
#include "nginxserver.h"
#include "packages/delta.h"
#include "builder/deltabuilder.h"
#include "scriptedui.h"
#include "transfer/downloader.h"
#include "transfer/progressinfo.h"
#include "transfer/serverprotocol.h"
#include "transfer/transferwait.h"

#include <QDir>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

Q_DECLARE_METATYPE(QList<HttpsPeer::Answer>)
Q_DECLARE_METATYPE(NginxServer::Protocol)

namespace {
const int year = 2031;

QByteArray payloadPath(const QByteArray& body)
{
    return "/kvb_update/" + QByteArray::number(year) + '/' + sha256Hex(body).toLatin1() + ".bin";
}

// Waits as a run without a window does, except for the file it is told to give up on: there it
// waits until the server has seen enough requests to have several in flight, then cancels.
class CancellingWait : public TransferWait
{
public:
    CancellingWait(const HttpsPeer& peer, const QString& cancelAt, int requestsSeen)
        : peer(peer), cancelAt(cancelAt), requestsSeen(requestsSeen) {}

    bool wait(CProgressThreadInfo* info) override
    {
        if (!info->labelText.contains(cancelAt))
            return LoopTransferWait().wait(info);
        if (QTest::qWaitFor([this] { return peer.requests().size() >= requestsSeen; }, 30000))
            requestsAtCancel = int(peer.requests().size());
        return false;
    }

    const HttpsPeer& peer;
    const QString cancelAt;
    const int requestsSeen;
    int requestsAtCancel = -1;
};

// Changes the installed file while the search waits for the delta against it.
class ChangingWait : public TransferWait
{
public:
    ChangingWait(const QString& path, const QString& fileName) : path(path), fileName(fileName) {}

    bool wait(CProgressThreadInfo* info) override
    {
        if (info->labelText.endsWith(fileName)) {
            QFile file(path);
            changed = file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write("changed") == 7;
        }
        return LoopTransferWait().wait(info);
    }

    const QString path;
    const QString fileName;
    bool changed = false;
};

class WaitingUi : public ScriptedUi
{
public:
    TransferWait* transferWait() override { return wait; }
    TransferWait* wait = nullptr;
};
} // namespace

// The search fetches the payloads it needs ahead, several at once, and tries a failed fetch
// again, against a scripted server. What the user sees stays what one fetch at a time shows.
class TestFetchAhead : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void resumesWhereTheCutLeftOff_data();
    void resumesWhereTheCutLeftOff();
    void failedTries_data();
    void failedTries();
    void triesBelowTheLeastRateEnd();
    void closedBeforeAnyAnswerIsNoFailedTry();
    void wrongBodyIsNotTriedAgain();
    void certificateFailureIsNotTriedAgain();
    void fetchesAheadAndStagesInCatalogueOrder();
    void cancelStopsEverythingInFlight();
    void installedFileChangedMeanwhile();
    void servedByNginx_data();
    void servedByNginx();
    void progressFollowsTheBytesArriving();
    void missingPayloadNamesTheStatus_data();
    void missingPayloadNamesTheStatus();
    void connectionsEndedByNginx_data();
    void connectionsEndedByNginx();
    void catalogueAndPayloadsShareOneHttp2Connection();
    void http2StreamsBeyondSixFromTheFirstRound();
    void http2StreamsStallOnlyWithTheirConnection();
    void http2BodyComesInParts_data();
    void http2BodyComesInParts();
    void partsAsNginxServesThem_data();
    void firstPartBeforeTheProtocolIsKnown_data();
    void firstPartBeforeTheProtocolIsKnown();
    void partsAsNginxServesThem();

private:
    // Publishes one entry per body on the peer and makes it the state's only component.
    void publish(HttpsPeer& server, const QList<QByteArray>& bodies);
    SearchResult search(ScriptedUi& ui);
    QByteArray stagedBody(int fileIndex, const QByteArray& body);
    // nginx over HTTP/2 in front of the peer for the year's payloads, after one file of another
    // year came from nginx itself over the state's connection, as the pointer comes before a search.
    void servePeerBehindHttp2(NginxServer& server);
    // The pointer first, as a search has it: the queue knows the server's protocol from then on.
    void fetchPointer();
    qint64 stagedOffset(int fileIndex, const QByteArray& body);

    NginxServer nginx; // only its certificates: the peer serves with them under the trusted CA
    std::unique_ptr<QTemporaryDir> installation;
    std::unique_ptr<HttpsPeer> peer;
    std::unique_ptr<QObject> owner;
    std::unique_ptr<UpdaterState> state;
};

void TestFetchAhead::initTestCase()
{
    QString error;
    QVERIFY2(nginx.start(&error) && trustServerCa(nginx, &error), qPrintable(error));
}

void TestFetchAhead::init()
{
    installation = std::make_unique<QTemporaryDir>();
    QVERIFY(QDir().mkpath(installation->filePath("updater")));
    peer = std::make_unique<HttpsPeer>(nginx.certificatePath(), nginx.keyPath());
    QVERIFY(peer->start());
    owner = std::make_unique<QObject>();
    state = std::make_unique<UpdaterState>();
    state->catalogueYear = year;
    state->serverHost = peer->host();
    state->executableFolder = installation->filePath("updater");
    state->network = sharedAccessManager(owner.get());
    state->fetchPolicy.firstPauseMs = 10;
    state->fetchPolicy.stallMs = 30000; // never met unless a row stalls on purpose
}

void TestFetchAhead::cleanup()
{
    state.reset();
    owner.reset();
    peer.reset();
    installation.reset();
}

void TestFetchAhead::publish(HttpsPeer& server, const QList<QByteArray>& bodies)
{
    QJsonArray data;
    for (int i = 0; i < bodies.size(); ++i) {
        data.append(fixture::fileEntry(QStringLiteral("file%1.dll").arg(i), bodies.at(i)));
        server.setFile(payloadPath(bodies.at(i)), compressBuffer(bodies.at(i), 1));
    }
    state->catalogue = fixture::model({fixture::component("C", {}, data)});
}

SearchResult TestFetchAhead::search(ScriptedUi& ui)
{
    ui.userChoice.components = {0};
    return runSearch(*state, ui);
}

qint64 TestFetchAhead::stagedOffset(int fileIndex, const QByteArray& body)
{
    const StagedFile* record = findRecord(state->stagedFileMap, sha256Hex(body), 0, fileIndex);
    return record ? record->offset : -1;
}

QByteArray TestFetchAhead::stagedBody(int fileIndex, const QByteArray& body)
{
    const StagedFile* record = findRecord(state->stagedFileMap, sha256Hex(body), 0, fileIndex);
    if (!record || !state->stagingFile || !state->stagingFile->seek(record->offset))
        return QByteArray();
    return state->stagingFile->read(record->length);
}

void TestFetchAhead::resumesWhereTheCutLeftOff_data()
{
    using A = HttpsPeer::Answer;
    QTest::addColumn<bool>("rangesHonoured");
    QTest::addColumn<QList<HttpsPeer::Answer>>("answers");
    QTest::addColumn<QList<int>>("statuses");
    QTest::newRow("server honours ranges: the rest only") << true << QList<A>{A::CutMidBody} << QList<int>{200, 206};
    QTest::newRow("server ignores ranges: the whole body again") << false << QList<A>{A::CutMidBody}
                                                                  << QList<int>{200, 200};
    QTest::newRow("a part that does not continue: the whole body again")
        << true << QList<A>{A::CutMidBody, A::OtherPart} << QList<int>{200, 206, 200};
}

void TestFetchAhead::resumesWhereTheCutLeftOff()
{
    QFETCH(bool, rangesHonoured);
    QFETCH(QList<HttpsPeer::Answer>, answers);
    QFETCH(QList<int>, statuses);
    const QByteArray body = noise(3 << 20, 7);
    publish(*peer, {body});
    peer->setRangesHonoured(rangesHonoured);
    peer->script(payloadPath(body), answers);
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    QCOMPARE(ui.logLines().join('\n'), QStringLiteral("1 Datei(en) (3.14573 MB) können aktualisiert werden."));
    QVERIFY(ui.updateEnabled);
    QCOMPARE(stagedBody(0, body), body);
    const QList<HttpsPeer::Request> requests = peer->requestsFor(payloadPath(body));
    QList<int> answered;
    for (const HttpsPeer::Request& request : requests)
        answered.append(request.status);
    QCOMPARE(answered, statuses);
    QVERIFY(requests.at(0).range.isEmpty());
    // The second try asks for the rest: from the first byte the cut connection did not bring.
    QVERIFY2(requests.at(1).range.startsWith("bytes=") && requests.at(1).range.endsWith('-')
                 && requests.at(1).range.mid(6).chopped(1).toLongLong() > 0,
             requests.at(1).range.constData());
    // After a part that does not fit, the body is asked for whole.
    for (int i = 2; i < requests.size(); ++i)
        QVERIFY(requests.at(i).range.isEmpty());
}

void TestFetchAhead::failedTries_data()
{
    using A = HttpsPeer::Answer;
    QTest::addColumn<QList<HttpsPeer::Answer>>("answers");
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<int>("expectedRequests");
    QTest::addColumn<QString>("expectedLog");
    const QString failed = QStringLiteral("Fehler beim Laden der Datei: file0.dll");
    const QString found = QStringLiteral("1 Datei(en) (0.2 MB) können aktualisiert werden.");
    QTest::newRow("503 twice, then served") << QList<A>{A::ServiceUnavailable, A::ServiceUnavailable} << 30000 << 3
                                            << found;
    QTest::newRow("cut three times, then served") << QList<A>{A::CutMidBody, A::CutMidBody, A::CutMidBody} << 30000
                                                  << 4 << found;
    QTest::newRow("stalls every time: the time limit's line") << QList<A>{A::StallMidBody, A::StallMidBody,
                                                                             A::NeverAnswer, A::StallMidBody}
                                                                << 1000 << 4 << failed;
    QTest::newRow("trickles a byte at a time: the time limit's line")
        << QList<A>{A::Trickle, A::Trickle, A::Trickle, A::Trickle} << 1000 << 4 << failed;
    QTest::newRow("503 every time") << QList<A>{A::ServiceUnavailable, A::ServiceUnavailable, A::ServiceUnavailable, A::ServiceUnavailable} << 30000 << 4
                                    << failed + QStringLiteral(" Error transferring https://<host>/kvb_update/2031/<sha>.bin"
                                                               " - server replied: Service Unavailable");
    QTest::newRow("404 is not tried again") << QList<A>{A::NotFound} << 30000 << 1
                                            << failed + QStringLiteral(" Error transferring https://<host>/kvb_update/2031/<sha>.bin"
                                                                       " - server replied: Not Found");
}

void TestFetchAhead::failedTries()
{
    QFETCH(QList<HttpsPeer::Answer>, answers);
    QFETCH(int, stallMs);
    QFETCH(int, expectedRequests);
    QFETCH(QString, expectedLog);
    const QByteArray body = noise(200000, 11);
    publish(*peer, {body});
    peer->script(payloadPath(body), answers);
    state->fetchPolicy.stallMs = stallMs;
    ScriptedUi ui;
    const bool staged = expectedLog.endsWith(QStringLiteral("werden."));
    if (staged)
        ui.ok().ok();
    const SearchResult result = search(ui);

    QCOMPARE(ui.logLines().join('\n'),
             QString(expectedLog).replace("<host>", peer->host()).replace("<sha>", sha256Hex(body)));
    QCOMPARE(peer->requestsFor(payloadPath(body)).size(), expectedRequests);
    QCOMPARE(ui.updateEnabled, staged);
    QCOMPARE(stagedBody(0, body), staged ? body : QByteArray());
    QCOMPARE(ui.unexpected(), 0);
    QCOMPARE(ui.remaining(), 0);
    QCOMPARE(result.updatesAvailable(), staged);
    QCOMPARE(int(result.reason), int(staged ? SearchResult::StopReason::None : SearchResult::StopReason::StagingFailed));
    QCOMPARE(result.bytesToFetch, staged ? qint64(body.size()) : qint64(0));
}

// A server that keeps each try just above the stall rule still cannot hold the search: past its
// first moments a try must keep the least average rate. Small limits here, far from the 50 bytes
// a second the peer trickles; with the defaults the same holds after 30 s at 4 KB/s.
void TestFetchAhead::triesBelowTheLeastRateEnd()
{
    using A = HttpsPeer::Answer;
    const QByteArray body = noise(1500, 12);
    publish(*peer, {body});
    peer->script(payloadPath(body), {A::Trickle, A::Trickle, A::Trickle, A::Trickle});
    state->fetchPolicy.stallBytes = 1;
    state->fetchPolicy.rateGraceMs = 200;
    state->fetchPolicy.minBytesPerSecond = 100000;
    ScriptedUi ui;
    search(ui);

    QCOMPARE(ui.logLines(), QStringList{"Fehler beim Laden der Datei: file0.dll"});
    QCOMPARE(peer->requestsFor(payloadPath(body)).size(), 4);
    QVERIFY(!ui.updateEnabled);
    QCOMPARE(stagedBody(0, body), QByteArray());
}

// A connection closed before a byte of the answer came: the server never took the request, which
// goes again without using up a try (one here).
void TestFetchAhead::closedBeforeAnyAnswerIsNoFailedTry()
{
    using A = HttpsPeer::Answer;
    const QByteArray body = noise(200000, 13);
    publish(*peer, {body});
    peer->script(payloadPath(body), {A::CloseBeforeAnswer, A::CloseBeforeAnswer, A::CloseBeforeAnswer,
                                     A::CloseBeforeAnswer, A::CloseBeforeAnswer});
    state->fetchPolicy.attempts = 1;
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));
    QCOMPARE(stagedBody(0, body), body);
    QCOMPARE(peer->requestsFor(payloadPath(body)).size(), 6);
}

void TestFetchAhead::wrongBodyIsNotTriedAgain()
{
    const QByteArray body = noise(5000, 13);
    publish(*peer, {body});
    const QByteArray other = noise(5000, 14);
    peer->setFile(payloadPath(body), compressBuffer(other, 1));
    ScriptedUi ui;
    search(ui);

    // The file and the hash of the body that came.
    QCOMPARE(ui.logLines(), QStringList{"Falscher Hash-Wert der Serverdaten: file0.dll " + sha256Hex(other)});
    QCOMPARE(peer->requestsFor(payloadPath(body)).size(), 1);
    QVERIFY(!ui.updateEnabled);
}

void TestFetchAhead::certificateFailureIsNotTriedAgain()
{
    NginxServer otherName({QStringLiteral("elsewhere.invalid")});
    QString error;
    QVERIFY2(otherName.start(&error), qPrintable(error));
    HttpsPeer wrongCertificate(otherName.certificatePath(), otherName.keyPath());
    QVERIFY(wrongCertificate.start());
    const QByteArray body = noise(5000, 15);
    publish(wrongCertificate, {body});
    state->serverHost = wrongCertificate.host();
    ScriptedUi ui;
    search(ui);

    QCOMPARE(ui.logLines().size(), 1);
    QVERIFY2(ui.logLines().at(0).startsWith("Fehler beim Laden der Datei: file0.dll"), qPrintable(ui.logLines().join('\n')));
    QVERIFY2(ui.logLines().at(0).contains("elsewhere.invalid") || ui.logLines().at(0).contains("host name"),
             qPrintable(ui.logLines().join('\n')));
    QCOMPARE(wrongCertificate.connections(), 1);
    QVERIFY(wrongCertificate.requests().isEmpty());
}

void TestFetchAhead::fetchesAheadAndStagesInCatalogueOrder()
{
    QList<QByteArray> bodies;
    for (int i = 0; i < 8; ++i)
        bodies.append(noise(20000 + 4 * i, quint32(20 + i)));
    publish(*peer, bodies);
    // The first file comes only after three others were asked for: one fetch at a time would
    // wait for it in vain, and the others arrive before it.
    peer->holdCount = 3;
    peer->script(payloadPath(bodies.at(0)), {HttpsPeer::Answer::HoldUntilOthers});
    state->fetchPolicy.stallMs = 15000;
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));
    QCOMPARE(peer->requestsFor(payloadPath(bodies.at(0))).size(), 1);
    for (int i = 0; i < bodies.size(); ++i) {
        QCOMPARE(stagedBody(i, bodies.at(i)), bodies.at(i));
        if (i > 0)
            QVERIFY(stagedOffset(i, bodies.at(i)) > stagedOffset(i - 1, bodies.at(i - 1)));
    }
}

void TestFetchAhead::cancelStopsEverythingInFlight()
{
    // The first file, then as many as may be in flight together over HTTP/1.1 (through every
    // access manager), none of which ends; more are queued behind them.
    const int requests = 1 + state->fetchPolicy.maxInFlight * state->fetchPolicy.http1Managers;
    QList<QByteArray> bodies;
    for (int i = 0; i < requests + 5; ++i)
        bodies.append(noise(10000, quint32(40 + i)));
    publish(*peer, bodies);
    for (int i = 1; i < bodies.size(); ++i)
        peer->script(payloadPath(bodies.at(i)), {HttpsPeer::Answer::NeverAnswer});
    CancellingWait cancelling(*peer, sha256Hex(bodies.at(1)), requests);
    WaitingUi ui;
    ui.wait = &cancelling;
    search(ui);

    QCOMPARE(ui.logLines(), QStringList{"Fehler beim Laden der Datei: file1.dll"});
    QVERIFY(!ui.updateEnabled);
    QCOMPARE(cancelling.requestsAtCancel, requests);
    // Only what came before the cancel is staged; no reply is left, none is started later.
    QCOMPARE(stagedBody(0, bodies.at(0)), bodies.at(0));
    QCOMPARE(state->stagingFile->size(), qint64(bodies.at(0).size()));
    QVERIFY(state->network->findChildren<QNetworkReply*>().isEmpty());
    QTest::qWait(200);
    QCOMPARE(int(peer->requests().size()), requests);
}

// The delta fits the installed body the search read; when that body changes before the
// rebuild, the full payload is staged instead, without a red line.
void TestFetchAhead::installedFileChangedMeanwhile()
{
    const QByteArray oldBody = noise(200000, 70);
    QByteArray newBody = oldBody;
    newBody.replace(1000, 16, QByteArray(16, 'n'));
    QByteArray delta;
    QString error;
    QVERIFY2(makeDelta(oldBody, newBody, &delta, &error), qPrintable(error));
    const QString installed = installation->filePath("file0.dll");
    QVERIFY(writeFile(installed, oldBody));
    publish(*peer, {newBody});
    QJsonArray data{fixture::fileEntry(QStringLiteral("file0.dll"), newBody)};
    QJsonObject entry = data.at(0).toObject();
    entry.insert("deltas", QJsonArray{QJsonObject{{"from", sha256Hex(oldBody)}, {"size", delta.size()}}});
    data.replace(0, entry);
    state->catalogue = fixture::model({fixture::component("C", {}, data)});
    const QString deltaName = deltaPayloadName(sha256Hex(newBody), sha256Hex(oldBody));
    peer->setFile("/kvb_update/" + QByteArray::number(year) + '/' + deltaName.toLatin1(), delta);
    ChangingWait changing(installed, deltaName);
    WaitingUi ui;
    ui.wait = &changing;
    ui.ok().ok();
    search(ui);

    QVERIFY(changing.changed);
    QCOMPARE(ui.logLines(), QStringList{"1 Datei(en) (0.2 MB) können aktualisiert werden."});
    QCOMPARE(stagedBody(0, newBody), newBody);
    QCOMPARE(peer->requestsFor("/kvb_update/" + QByteArray::number(year) + '/' + deltaName.toLatin1()).size(), 1);
    QCOMPARE(peer->requestsFor(payloadPath(newBody)).size(), 1);
}

void TestFetchAhead::servedByNginx_data()
{
    QTest::addColumn<NginxServer::Protocol>("protocol");
    QTest::addColumn<QString>("expectedProtocol");
    QTest::newRow("HTTP/2: streams of one connection") << NginxServer::Protocol::Http2 << "HTTP/2.0";
    QTest::newRow("HTTP/1.1: a few connections") << NginxServer::Protocol::Http1 << "HTTP/1.1";
}

// A real server either way: every payload comes once, over the protocol it offers.
void TestFetchAhead::servedByNginx()
{
    QFETCH(NginxServer::Protocol, protocol);
    QFETCH(QString, expectedProtocol);
    NginxServer server(protocol);
    QString error;
    QVERIFY2(server.start(&error) && trustServerCa(server, &error), qPrintable(error));
    QList<QByteArray> bodies;
    QJsonArray data;
    for (int i = 0; i < 20; ++i) {
        bodies.append(noise(30000 + 8 * i, quint32(60 + i)));
        data.append(fixture::fileEntry(QStringLiteral("file%1.dll").arg(i), bodies.at(i)));
        QVERIFY(writeFile(server.yearFolder(year) + '/' + sha256Hex(bodies.at(i)) + ".bin",
                          compressBuffer(bodies.at(i), 1)));
    }
    state->catalogue = fixture::model({fixture::component("C", {}, data)});
    state->serverHost = server.host();
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));
    QStringList protocols;
    for (int i = 0; i < bodies.size(); ++i) {
        QCOMPARE(stagedBody(i, bodies.at(i)), bodies.at(i));
        const QString uri = QString::fromLatin1(payloadPath(bodies.at(i)));
        QCOMPARE(server.requestCount(uri), 1);
        for (const QString& line : server.protocolLogLines()) {
            if (line.startsWith(uri + ' '))
                protocols.append(line.section(' ', 1));
        }
    }
    QCOMPARE(protocols.size(), bodies.size());
    QCOMPARE(protocols.filter(expectedProtocol).size(), bodies.size());
}

namespace {
// Records each step of the progress bar with the number of bodies staged at that moment.
class ProgressUi : public ScriptedUi
{
public:
    struct Step {
        double value;
        int maximum;
        int staged;
    };
    explicit ProgressUi(const UpdaterState& state) : state(state) {}
    void setProgress(double value, int maximum) override
    {
        ScriptedUi::setProgress(value, maximum);
        steps.append(Step{value, maximum, countNeeded(state.stagedFileMap)});
    }
    QList<Step> steps;

private:
    const UpdaterState& state;
};
}

// Six bodies trickle in side by side (the first six entries, the requests HTTP/1.1 has in flight)
// while fourteen more wait behind them: the bar rises with their bytes long before the first of
// them is complete, where counting the bodies staged would hold it at the first entry. It never
// goes back, and it ends at the component's last entry.
void TestFetchAhead::progressFollowsTheBytesArriving()
{
    QList<QByteArray> bodies;
    for (int i = 0; i < 20; ++i)
        bodies.append(noise(120, 40 + i));
    publish(*peer, bodies);
    for (int i = 0; i < 6; ++i)
        peer->script(payloadPath(bodies.at(i)), {HttpsPeer::Answer::Trickle}); // 50 bytes a second
    ProgressUi ui(*state);
    ui.ok().ok();
    search(ui);
    QCOMPARE(ui.logLines().size(), 1);
    QCOMPARE(countNeeded(state->stagedFileMap), 20);

    QSet<double> beforeTheFirstBody;
    double previous = 0;
    for (const ProgressUi::Step& step : qAsConst(ui.steps)) {
        QCOMPARE(step.maximum, 20);
        QVERIFY2(step.value >= previous, qPrintable(QStringLiteral("%1 after %2").arg(step.value).arg(previous)));
        previous = step.value;
        if (step.staged == 0)
            beforeTheFirstBody.insert(step.value);
    }
    QVERIFY2(beforeTheFirstBody.size() >= 20, qPrintable(QString::number(beforeTheFirstBody.size())));
    // Past the first entry by bytes alone: at least one whole entry of the bar before any body is staged.
    QVERIFY(*std::max_element(beforeTheFirstBody.begin(), beforeTheFirstBody.end()) >= 2.0);
    QCOMPARE(previous, 20.0);
    QCOMPARE(ui.progress.size(), ui.steps.size());
}

void TestFetchAhead::missingPayloadNamesTheStatus_data()
{
    QTest::addColumn<NginxServer::Protocol>("protocol");
    QTest::addColumn<QString>("ending");
    QTest::newRow("HTTP/1.1: its reason phrase") << NginxServer::Protocol::Http1 << " - server replied: Not Found";
    // HTTP/2 has no reason phrase: Qt's text would end in nothing.
    QTest::newRow("HTTP/2: its status code") << NginxServer::Protocol::Http2 << " - server replied: 404";
}

// The red line of a payload the server does not have says what the server answered.
void TestFetchAhead::missingPayloadNamesTheStatus()
{
    QFETCH(NginxServer::Protocol, protocol);
    QFETCH(QString, ending);
    NginxServer server(protocol);
    QString error;
    QVERIFY2(server.start(&error) && trustServerCa(server, &error), qPrintable(error));
    const QByteArray body = noise(3000, 77);
    state->catalogue = fixture::model({fixture::component("C", {}, {fixture::fileEntry("lizenz.dll", body)})});
    state->serverHost = server.host();
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    const QStringList lines = ui.logLines();
    const auto line = std::find_if(lines.begin(), lines.end(), [](const QString& text) {
        return text.startsWith(QLatin1String("Fehler beim Laden der Datei: lizenz.dll "));
    });
    QVERIFY2(line != lines.end(), qPrintable(lines.join('\n')));
    QVERIFY2(line->endsWith(ending), qPrintable(*line));
}

void TestFetchAhead::connectionsEndedByNginx_data()
{
    QTest::addColumn<NginxServer::Protocol>("protocol");
    QTest::addColumn<qint64>("partBytes");
    const qint64 wholeBodies = FetchPolicy().http2PartBytes;
    QTest::newRow("HTTP/2: GOAWAY after 5 streams") << NginxServer::Protocol::Http2 << wholeBodies;
    QTest::newRow("HTTP/2: GOAWAY between the parts of a body") << NginxServer::Protocol::Http2 << qint64(8192);
    QTest::newRow("HTTP/1.1: closed after 5 requests") << NginxServer::Protocol::Http1 << wholeBodies;
}

// nginx ends a connection after keepalive_requests; what it cut off is sent again on a new
// connection, without using up the tries of a file: with one try each, every file still comes.
void TestFetchAhead::connectionsEndedByNginx()
{
    QFETCH(NginxServer::Protocol, protocol);
    QFETCH(qint64, partBytes);
    NginxServer server(protocol);
    server.setKeepaliveRequests(5);
    QString error;
    QVERIFY2(server.start(&error) && trustServerCa(server, &error), qPrintable(error));
    QList<QByteArray> bodies;
    QJsonArray data;
    for (int i = 0; i < 40; ++i) {
        bodies.append(noise(20000 + 8 * i, quint32(160 + i)));
        data.append(fixture::fileEntry(QStringLiteral("file%1.dll").arg(i), bodies.at(i)));
        QVERIFY(writeFile(server.yearFolder(year) + '/' + sha256Hex(bodies.at(i)) + ".bin",
                          compressBuffer(bodies.at(i), 1)));
    }
    state->catalogue = fixture::model({fixture::component("C", {}, data)});
    state->serverHost = server.host();
    state->fetchPolicy.attempts = 1;
    state->fetchPolicy.http2PartBytes = partBytes;
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));
    for (int i = 0; i < bodies.size(); ++i)
        QCOMPARE(stagedBody(i, bodies.at(i)), bodies.at(i));
    // Served over connections of at most five requests each: every one of them was ended.
    QSet<QString> connections;
    for (const QString& line : server.accessLogLines())
        connections.insert(line.section(' ', 2, 2));
    QVERIFY2(connections.size() >= bodies.size() / 5, qPrintable(QString::number(connections.size())));
}

// Over HTTP/2 the pointer, the catalogue and every payload are streams of one connection.
void TestFetchAhead::catalogueAndPayloadsShareOneHttp2Connection()
{
    NginxServer server(NginxServer::Protocol::Http2);
    QString error;
    QVERIFY2(server.start(&error) && trustServerCa(server, &error), qPrintable(error));
    const int catalogueYear = QDate::currentDate().year() + 1;
    QList<QByteArray> bodies;
    QJsonArray data;
    for (int i = 0; i < 12; ++i) {
        bodies.append(noise(5000 + 8 * i, quint32(260 + i)));
        data.append(fixture::fileEntry(QStringLiteral("file%1.dll").arg(i), bodies.at(i)));
        QVERIFY(writeFile(server.yearFolder(catalogueYear) + '/' + sha256Hex(bodies.at(i)) + ".bin",
                          compressBuffer(bodies.at(i), 1)));
    }
    const QJsonArray components{fixture::component("C", {}, data)};
    QVERIFY(fixture::publish(server.yearFolder(catalogueYear), fixture::catalogue(components)));
    state->serverHost = server.host();
    ScriptedUi ui;
    LogText logText;
    QVERIFY2(!loadServerCatalogue(*state, ui, logText), qPrintable(logHtml(logText)));
    QCOMPARE(state->catalogueYear, catalogueYear);
    ui.ok().ok();
    search(ui);
    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));

    const QStringList requests = server.accessLogLines();
    QCOMPARE(requests.size(), 2 + bodies.size());
    QVERIFY(requests.first().startsWith(QStringLiteral("/kvb_update/%1/info_v2.bin ").arg(catalogueYear)));
    QSet<QString> connections;
    for (const QString& line : requests)
        connections.insert(line.section(' ', 2, 2));
    QCOMPARE(connections.size(), 1);
    const QStringList protocols = server.protocolLogLines();
    QCOMPARE(protocols.filter(QStringLiteral(" HTTP/2.0")).size(), requests.size());
}

// Over HTTP/2 far more than HTTP/1.1's six requests go out together, from the first round on
// once an earlier answer of the server came over HTTP/2: the peer behind nginx answers nothing
// until it has seen requests for twelve files, which six in flight would never reach.
void TestFetchAhead::http2StreamsBeyondSixFromTheFirstRound()
{
    NginxServer server(NginxServer::Protocol::Http2);
    servePeerBehindHttp2(server);
    QList<QByteArray> bodies;
    for (int i = 0; i < 24; ++i)
        bodies.append(noise(3000 + 8 * i, quint32(300 + i)));
    publish(*peer, bodies);
    peer->holdCount = 11;
    for (const QByteArray& body : qAsConst(bodies))
        peer->script(payloadPath(body), {HttpsPeer::Answer::HoldUntilOthers});
    state->fetchPolicy.attempts = 1;
    state->fetchPolicy.stallMs = 5000; // six requests in flight wait this long for nothing, then fail
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));
    for (int i = 0; i < bodies.size(); ++i)
        QCOMPARE(stagedBody(i, bodies.at(i)), bodies.at(i));
    QCOMPARE(peer->requests().size(), bodies.size());
    QCOMPARE(server.protocolLogLines().filter(QStringLiteral(" HTTP/2.0")).size(), 1 + bodies.size());
}

void TestFetchAhead::servePeerBehindHttp2(NginxServer& server)
{
    server.proxyTo(QStringLiteral("/kvb_update/%1/").arg(year), peer->host());
    QString error;
    QVERIFY2(server.start(&error) && trustServerCa(server, &error), qPrintable(error));
    state->serverHost = server.host();
    QVERIFY(writeFile(server.yearFolder(year - 1) + "/info_v2.bin", "pointer"));
    fetchPointer();
}

// Streams of one connection share its bytes: each of 24 trickling files comes slower than the
// least rate, the connection as a whole faster, so none of them has stalled.
void TestFetchAhead::http2StreamsStallOnlyWithTheirConnection()
{
    NginxServer server(NginxServer::Protocol::Http2);
    servePeerBehindHttp2(server);
    QList<QByteArray> bodies;
    for (int i = 0; i < 24; ++i)
        bodies.append(noise(40 + 4 * (i % 3), quint32(400 + i)));
    publish(*peer, bodies);
    for (const QByteArray& body : qAsConst(bodies))
        peer->script(payloadPath(body), {HttpsPeer::Answer::Trickle}); // 50 bytes a second
    state->fetchPolicy.attempts = 1;
    state->fetchPolicy.rateGraceMs = 500;
    state->fetchPolicy.minBytesPerSecond = 200;
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));
    for (int i = 0; i < bodies.size(); ++i)
        QCOMPARE(stagedBody(i, bodies.at(i)), bodies.at(i));
    QCOMPARE(peer->requests().size(), bodies.size());
}

void TestFetchAhead::fetchPointer()
{
    const int catalogueYear = state->catalogueYear;
    state->catalogueYear = year - 1;
    ScriptedUi ui;
    const ServerFile pointer = fetchServerFile(*state, ui, QStringLiteral("Lade Infodatei..."),
                                               QStringLiteral("info_v2.bin"), 1024);
    QVERIFY2(pointer.ok, qPrintable(pointer.errorText));
    state->catalogueYear = catalogueYear;
}

namespace {
// The first and last byte a "bytes=<first>-[<last>]" header asks for, in a body of size bytes.
QPair<qint64, qint64> rangeAsked(const QByteArray& range, qint64 size)
{
    const QList<QByteArray> bounds = range.mid(6).split('-');
    const qint64 first = range.startsWith("bytes=") ? bounds.value(0).toLongLong() : 0;
    const qint64 last = bounds.value(1).isEmpty() ? size - 1 : bounds.value(1).toLongLong();
    return qMakePair(first, last);
}

QStringList protocolsOf(const NginxServer& server, const QByteArray& uri)
{
    QStringList protocols;
    for (const QString& line : server.protocolLogLines()) {
        if (line.startsWith(QString::fromLatin1(uri) + ' '))
            protocols.append(line.section(' ', 1));
    }
    return protocols;
}
}

void TestFetchAhead::http2BodyComesInParts_data()
{
    using A = HttpsPeer::Answer;
    QTest::addColumn<bool>("rangesHonoured");
    QTest::addColumn<QList<HttpsPeer::Answer>>("answers");
    QTest::newRow("parts of the bound, one after another") << true << QList<A>{};
    QTest::newRow("a part cut in the middle: its rest, then the parts after it") << true
                                                                                 << QList<A>{A::Serve, A::CutMidBody};
    QTest::newRow("the whole body for a part: the body again over HTTP/1.1") << false << QList<A>{};
}

// Over HTTP/2 Qt 5 takes in whatever a stream brings, however far behind the unpacking is: a
// large body is asked for in parts no larger than the bound, which continue the same body.
void TestFetchAhead::http2BodyComesInParts()
{
    QFETCH(bool, rangesHonoured);
    QFETCH(QList<HttpsPeer::Answer>, answers);
    NginxServer server(NginxServer::Protocol::Http2);
    servePeerBehindHttp2(server);
    const qint64 bound = 128 * 1024;
    const QByteArray body = noise(700001, 500);
    publish(*peer, {body});
    const QByteArray uri = payloadPath(body);
    const qint64 payloadSize = compressBuffer(body, 1).size();
    peer->setRangesHonoured(rangesHonoured);
    peer->script(uri, answers);
    state->fetchPolicy.http2PartBytes = bound;
    state->fetchPolicy.attempts = 2; // a part is no try: one cut among the parts leaves one more
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));
    QCOMPARE(stagedBody(0, body), body);
    const QList<HttpsPeer::Request> requests = peer->requestsFor(uri);
    const QStringList protocols = protocolsOf(server, uri);
    QCOMPARE(protocols.size(), requests.size());
    // The fetch that left HTTP/2 for its body does not narrow the others to HTTP/1.1.
    QCOMPARE(int(knownServerProtocol(state->network, QUrl("https://" + server.host()))), int(ServerProtocol::Http2));
    if (!rangesHonoured) {
        QCOMPARE(requests.size(), 2);
        QCOMPARE(rangeAsked(requests.at(0).range, payloadSize), qMakePair(qint64(0), bound - 1));
        QCOMPARE(requests.at(0).status, 200);
        QVERIFY(requests.at(1).range.isEmpty());
        QCOMPARE(requests.at(1).status, 200);
        QCOMPARE(protocols, (QStringList{"HTTP/2.0", "HTTP/1.1"}));
        return;
    }
    QStringList log;
    for (const HttpsPeer::Request& request : requests)
        log.append(QString::fromLatin1(request.range) + ' ' + QString::number(request.status));
    const QByteArray text = log.join(", ").toLatin1();
    QCOMPARE(protocols.filter("HTTP/2.0").size(), requests.size());
    // Each request asks for at most the bound and goes on where the body that came ends.
    qint64 next = 0; // the first byte not yet asked for
    for (int i = 0; i < requests.size(); ++i) {
        const QPair<qint64, qint64> asked = rangeAsked(requests.at(i).range, payloadSize);
        QVERIFY2(requests.at(i).status == 206 && asked.second - asked.first < bound, text.constData());
        if (answers.value(i - 1) == HttpsPeer::Answer::CutMidBody) {
            // The rest of the part that was cut: after what came of it, before its end.
            QVERIFY2(asked.first > rangeAsked(requests.at(i - 1).range, payloadSize).first && asked.first < next,
                     text.constData());
        } else {
            QVERIFY2(asked.first == next, text.constData());
        }
        next = asked.second + 1;
    }
    QVERIFY2(next == payloadSize && requests.size() > payloadSize / bound, text.constData());
}

void TestFetchAhead::partsAsNginxServesThem_data()
{
    QTest::addColumn<NginxServer::Protocol>("protocol");
    QTest::newRow("HTTP/2: parts of the bound") << NginxServer::Protocol::Http2;
    QTest::newRow("HTTP/1.1: the body in one") << NginxServer::Protocol::Http1;
}

// nginx's own answers to the parts: over HTTP/2 a 206 for each, on the one connection; over
// HTTP/1.1, where Qt reads no further ahead than the reader, the body comes in one request.
void TestFetchAhead::partsAsNginxServesThem()
{
    QFETCH(NginxServer::Protocol, protocol);
    NginxServer server(protocol);
    QString error;
    QVERIFY2(server.start(&error) && trustServerCa(server, &error), qPrintable(error));
    state->serverHost = server.host();
    QVERIFY(writeFile(server.yearFolder(year - 1) + "/info_v2.bin", "pointer"));
    fetchPointer();
    const qint64 bound = 64 * 1024;
    const QByteArray body = noise(300000, 510);
    const QByteArray payload = compressBuffer(body, 1);
    QVERIFY(writeFile(server.yearFolder(year) + '/' + sha256Hex(body) + ".bin", payload));
    state->catalogue = fixture::model({fixture::component("C", {}, {fixture::fileEntry("file0.dll", body)})});
    state->fetchPolicy.http2PartBytes = bound;
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));
    QCOMPARE(stagedBody(0, body), body);
    QStringList statuses;
    QSet<QString> connections;
    for (const QString& line : server.accessLogLines()) {
        if (line.startsWith(QString::fromLatin1(payloadPath(body)) + ' ')) {
            statuses.append(line.section(' ', 1, 1));
            connections.insert(line.section(' ', 2, 2));
        }
    }
    const int parts = int((payload.size() + bound - 1) / bound);
    const bool http2 = protocol == NginxServer::Protocol::Http2;
    QCOMPARE(statuses, http2 ? QVector<QString>(parts, "206").toList() : QStringList{"200"});
    QCOMPARE(connections.size(), 1);
}

void TestFetchAhead::firstPartBeforeTheProtocolIsKnown_data()
{
    QTest::addColumn<bool>("rangesHonoured");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("ranges honoured: the rest in one") << true
                                                      << QStringList{"bytes=0-131071 206", "bytes=131072- 206"};
    QTest::newRow("ranges ignored: the whole body at once") << false << QStringList{"bytes=0-131071 200"};
}

// Before any answer tells the protocol, a large body's first request asks for a part, as over
// HTTP/2; once the answer came over HTTP/1.1, the rest comes in one request.
void TestFetchAhead::firstPartBeforeTheProtocolIsKnown()
{
    QFETCH(bool, rangesHonoured);
    QFETCH(QStringList, expected);
    const QByteArray body = noise(700001, 520);
    publish(*peer, {body});
    peer->setRangesHonoured(rangesHonoured);
    state->fetchPolicy.http2PartBytes = 128 * 1024;
    ScriptedUi ui;
    ui.ok().ok();
    search(ui);

    QVERIFY2(ui.updateEnabled, qPrintable(ui.logLines().join('\n')));
    QCOMPARE(stagedBody(0, body), body);
    QStringList requests;
    for (const HttpsPeer::Request& request : peer->requestsFor(payloadPath(body)))
        requests.append(QString::fromLatin1(request.range) + ' ' + QString::number(request.status));
    QCOMPARE(requests, expected);
}

QTEST_MAIN(TestFetchAhead)
#include "tst_fetchahead.moc"
