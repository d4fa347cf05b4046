/*
 * Signs catalogues and offline archives with generated keys, starts the updater against them and
 * checks whether it accepts the release, what it reports and what it records. A case publishes a
 * catalogue or writes an archive, puts a statement beside it, sets the configured keys through the
 * environment and then opens the updater, which reads them from there; the order matters because
 * the check runs during opening. The keys and the server are shared by the whole suite, while the
 * installation folder, the server's content and the key setting start afresh for each data row.
 */
#include "cataloguefixture.h"
#include "install/installwriter.h"
#include "nginxserver.h"
#include "packages/releasestatement.h"
#include "releasekeys.h"
#include "updaterwithoutwindow.h"

#include <QDate>
#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Signed releases against the real server: with trusted keys configured, each attack on the
// catalogue or the offline archive is refused with its reason, and nothing is written.
class TestSignedRelease : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void serverStatement_data();
    void serverStatement();
    void archiveSidecar_data();
    void archiveSidecar();
    void installationRecordsTheRelease();
    void unsignedInstallationRecordsNothing();
    void searchOfACurrentInstallationRecordsTheRelease();
    void rollbackAcrossYears_data();
    void rollbackAcrossYears();
    void archiveSwappedAfterItsCheck();
    void fifoAtTheRecordOrTheStatement_data();
    void fifoAtTheRecordOrTheStatement();

private:
    // What a case can vary in a statement. The callers fill it by position, so the order of the
    // members is part of its use, and members left out at the end keep their defaults: a catalogue
    // statement may omit the subject, an archive's must name it.
    struct Signed {
        QString key;             // "old", "new", "stranger"
        qint32 year = 0;
        QByteArray contentHash;
        quint64 release = 0;
        qint64 expiresIn = 0;    // seconds from now
        StatementSubject subject = StatementSubject::CataloguePointer;
    };
    QByteArray statement(const Signed& fields);
    // An archive of one file "payload.txt" with the body, in a component of that name, and its
    // sidecar signed by "old" for the release number (none when release is 0).
    void writeSignedArchive(const QString& path, const QString& name, const QByteArray& body, int year,
                            quint64 release);
    // Works through the environment, so it has to be called before the updater is opened.
    void trust(const QStringList& keyNames);
    void recordInstalled(int year, quint64 release);

    NginxServer server;
    QTemporaryDir keyFolder;
    // Both maps are filled under the same three names: this one supplies the public keys for
    // trust(), the other one signs in statement().
    QMap<QString, ReleaseKeyPair> pairs;
    QMap<QString, std::shared_ptr<ReleaseSigningKey>> keys;
    // Read once in initTestCase(), so that the folders, statements and records of a run agree on
    // the year.
    int thisYear = 0;
    std::unique_ptr<InstallationLayout> fixture;
};

void TestSignedRelease::initTestCase()
{
    KV_REQUIRE_KEYS_FROM_ENVIRONMENT();
    QString error;
    // The server has to run first, as the next step takes its certificate authority from it.
    // Without that the HTTPS requests would fail on the certificate before a statement could be
    // checked.
    QVERIFY2(server.start(&error), qPrintable(error));
    QVERIFY2(trustServerCa(server, &error), qPrintable(error));
    thisYear = QDate::currentDate().year();
    for (const QString name : {"old", "new", "stranger"}) {
        ReleaseKeyPair pair;
        QVERIFY2(makeReleaseKeyPair(keyFolder.filePath(name + ".pem"), &pair, &error), qPrintable(error));
        auto key = std::make_shared<ReleaseSigningKey>();
        QVERIFY2(key->load(pair.privateKeyPath, &error), qPrintable(error));
        pairs.insert(name, pair);
        keys.insert(name, key);
    }
}

void TestSignedRelease::cleanupTestCase()
{
    qunsetenv("KV_TRUSTED_KEYS");
    server.stop();
}

// QtTest calls this before each data row as well, so a record or catalogue left by one row cannot
// decide the next.
void TestSignedRelease::init()
{
    // Unset means that no keys are configured; a case that wants signatures checked calls trust()
    // itself, and the unsigned case relies on this state.
    qunsetenv("KV_TRUSTED_KEYS");
    QDir(server.documentRoot() + "/kvb_update").removeRecursively();
    fixture = std::make_unique<InstallationLayout>();
}

// The key name has to be one of the three loaded in initTestCase(); for another name value()
// returns a null pointer, which would be dereferenced. A signing error is logged here and does not
// stop the calling case by itself.
QByteArray TestSignedRelease::statement(const Signed& fields)
{
    ReleaseStatement statement;
    statement.subject = fields.subject;
    statement.contentHash = fields.contentHash;
    statement.catalogueYear = fields.year;
    statement.releaseNumber = fields.release;
    // Relative to now, so -1 gives a moment that has already passed and the expired rows need no
    // waiting.
    statement.expiresAt = QDateTime::currentSecsSinceEpoch() + fields.expiresIn;
    QByteArray bytes;
    QString error;
    if (!keys.value(fields.key)->sign(statement, &bytes, &error))
        qWarning() << error;
    return bytes;
}

void TestSignedRelease::trust(const QStringList& keyNames)
{
    QStringList text;
    // A name that is no key of the suite stands for itself, as a misconfigured entry.
    for (const QString& name : keyNames)
        text << (pairs.contains(name) ? pairs.value(name).publicKeyBase64() : name);
    // Entries are separated by one space. A list with a single entry gets no separator, so a blank
    // entry arrives as exactly that blank.
    qputenv("KV_TRUSTED_KEYS", text.join(' ').toLatin1());
}

// Replaces the whole record with one line, such as "2031 8". A failing QVERIFY leaves this helper
// but not the calling case, which goes on with the failure noted.
void TestSignedRelease::recordInstalled(int year, quint64 release)
{
    QVERIFY(writeFile(fixture->installFolder() + "releaseinfo.dat",
                      QByteArray::number(year) + ' ' + QByteArray::number(release) + '\n'));
}

// This year's folder (the last attempt, whose lines the log keeps) serves the catalogue with the
// row's statement; next year's folder is empty.
void TestSignedRelease::serverStatement_data()
{
    QTest::addColumn<QStringList>("trusted");
    QTest::addColumn<QString>("signer");          // empty: no statement on the server
    QTest::addColumn<bool>("forOtherCatalogue");
    QTest::addColumn<int>("yearShift");
    QTest::addColumn<qint64>("expiresIn");
    QTest::addColumn<quint64>("release");
    QTest::addColumn<quint64>("installed");       // releaseinfo.dat for this year; 0: none
    // Index of the byte to damage; 0 stands for no damage, so the first byte cannot be chosen.
    QTest::addColumn<int>("xorAt");
    // How many bytes of the statement reach the server. With 134 the valid row is accepted.
    QTest::addColumn<int>("keep");
    QTest::addColumn<QString>("refusal");         // empty: accepted
    const QStringList old{"old"};
    const qint64 day = 86400;
    QTest::newRow("valid") << old << "old" << false << 0 << day << quint64(5) << quint64(0) << 0 << 134 << "";
    // An equal release number is no step back: 5 over an installed 5 passes, so the current
    // release can be searched for again.
    QTest::newRow("same release again") << old << "old" << false << 0 << day << quint64(5) << quint64(5) << 0 << 134 << "";
    QTest::newRow("statement absent") << old << "" << false << 0 << day << quint64(5) << quint64(0) << 0 << 134
                                      << "Keine Signatur gefunden.";
    QTest::newRow("unknown key") << old << "stranger" << false << 0 << day << quint64(5) << quint64(0) << 0 << 134
                                 << "Unbekannter Signaturschlüssel.";
    // The length stays intact and one bit of byte 40 changes, so the refusal must come from the
    // signature and not from the format.
    QTest::newRow("bytes flipped") << old << "old" << false << 0 << day << quint64(5) << quint64(0) << 40 << 134
                                   << "Die Signatur ist ungültig.";
    // Here 100 of 134 bytes arrive, which is reported as damaged and kept apart from a signature
    // that does not match.
    QTest::newRow("truncated") << old << "old" << false << 0 << day << quint64(5) << quint64(0) << 0 << 100
                               << "Die Signatur ist beschädigt.";
    // The signature itself is sound, but the hash in it belongs to the catalogue "Other" while the
    // folder serves "Signed".
    QTest::newRow("valid for another pointer") << old << "old" << true << 0 << day << quint64(5) << quint64(0) << 0
                                               << 134 << "Die Signatur gehört zu einer anderen Datei.";
    // The statement names next year but lies in this year's folder; a correct hash and signature
    // do not make up for that.
    QTest::newRow("valid for another year") << old << "old" << false << 1 << day << quint64(5) << quint64(0) << 0
                                            << 134 << "Die Signatur gehört zu einem anderen Jahrgang.";
    // Release 5 is offered while 6 is recorded. Together with the row for the same release this
    // fixes the limit at "lower than installed".
    QTest::newRow("rollback") << old << "old" << false << 0 << day << quint64(5) << quint64(6) << 0 << 134
                              << "Das Release ist älter als das installierte.";
    QTest::newRow("expired (freeze)") << old << "old" << false << 0 << qint64(-1) << quint64(5) << quint64(0) << 0
                                      << 134 << "Die Signatur ist abgelaufen.";
    // While keys are being changed, both are configured, and a statement by either one has to
    // pass. Once "old" is taken out of the setting, its statements are refused like those of a
    // stranger, although the signature is still correct.
    QTest::newRow("rotation: old key while both trusted") << QStringList{"old", "new"} << "old" << false << 0 << day
                                                          << quint64(5) << quint64(0) << 0 << 134 << "";
    QTest::newRow("rotation: new key while both trusted") << QStringList{"old", "new"} << "new" << false << 0 << day
                                                          << quint64(5) << quint64(0) << 0 << 134 << "";
    QTest::newRow("rotation: removed key") << QStringList{"new"} << "old" << false << 0 << day << quint64(5)
                                           << quint64(0) << 0 << 134 << "Unbekannter Signaturschlüssel.";
    // The entry is none of the suite's key names, so trust() hands it over as written. A setting
    // with no usable key must still demand a signature.
    QTest::newRow("configured without a usable key") << QStringList{"bm90IGEga2V5"} << "old" << false << 0 << day
        << quint64(5) << quint64(0) << 0 << 134 << "Unbekannter Signaturschlüssel.";
    // A blank setting names no key: it refuses every release rather than turning the check off.
    const QList<QPair<const char*, QString>> blanks{{"a space", " "}, {"a tab", "\t"}, {"a new line", "\n"}};
    // These rows differ from an unset variable, which turns the check off: here it is set, but
    // holds nothing except white space.
    for (const auto& blank : blanks)
        QTest::addRow("blank setting: %s", blank.first) << QStringList{blank.second} << "old" << false << 0 << day
            << quint64(5) << quint64(0) << 0 << 134 << "Unbekannter Signaturschlüssel.";
}

void TestSignedRelease::serverStatement()
{
    QFETCH(QStringList, trusted);
    QFETCH(QString, signer);
    QFETCH(bool, forOtherCatalogue);
    QFETCH(int, yearShift);
    QFETCH(qint64, expiresIn);
    QFETCH(quint64, release);
    QFETCH(quint64, installed);
    QFETCH(int, xorAt);
    QFETCH(int, keep);
    QFETCH(QString, refusal);

    const QString folder = server.yearFolder(thisYear);
    const QJsonDocument published = fixture::catalogue(QJsonArray{fixture::component("Signed")});
    const QJsonDocument other = fixture::catalogue(QJsonArray{fixture::component("Other")});
    QVERIFY(fixture::publish(folder, published));
    // The statement is made for this catalogue, whereas the folder serves the published one. The
    // two differ in the row for another pointer, where the mismatch must be noticed through the
    // hash.
    const EncodedCatalogue signedCatalogue = encodeCatalogue(forOtherCatalogue ? other : published);
    if (!signer.isEmpty()) {
        QByteArray bytes = statement({signer, thisYear + yearShift,
                                      QByteArray::fromHex(signedCatalogue.hash.toLatin1()), release, expiresIn});
        // With xorAt 0 the first byte is combined with 0x00 and stays as it is; with 40 the lowest
        // bit of byte 40 is turned over.
        bytes[xorAt] = char(bytes.at(xorAt) ^ (xorAt ? 0x01 : 0x00));
        QVERIFY(writeFile(folder + "/info_v2.sig", bytes.left(keep)));
    }
    if (installed)
        recordInstalled(thisYear, installed);
    const QByteArray recordBefore = readFile(fixture->installFolder() + "releaseinfo.dat");
    // Named after the published catalogue even when another one was signed, because that is the
    // body the updater would ask for.
    const QString bodyPath = "/kvb_update/" + QString::number(thisYear) + "/" + encodeCatalogue(published).bodyFileName;
    const int bodyRequests = server.requestCount(bodyPath);   // the access log spans the whole suite
    // Comes after the files are in place and before the updater opens, since the check takes place
    // during the start.
    trust(trusted);

    auto updater = fixture->open({}, server.host());
    UpdaterState& state = updater->state;
    const QString log = updater->ui.logLines().join('\n');
    QCOMPARE(updater->startupMessages.size(), 0);
    if (refusal.isEmpty()) {
        // An empty list means that the question for an offline archive was not raised.
        QCOMPARE(updater->archiveQuestions, QList<bool>());
        QCOMPARE(updater->listedComponents, 1);
        QCOMPARE(state.verifiedRelease, release);
        // Next year's folder is empty in the accepted rows too, but that failed attempt leaves no
        // line once this year's catalogue has loaded.
        QCOMPARE(log, QString());
    } else {
        // The fall-back question says that the release was refused; no component list.
        QCOMPARE(updater->archiveQuestions, QList<bool>{true});
        QCOMPARE(updater->listedComponents, 0);
        QCOMPARE(state.verifiedRelease, quint64(0));
        // Every attempt's line: this year's refusal, the cause, first; then next year's missing folder.
        const QStringList lines = log.split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), "Fehler beim Prüfen der Signatur: https://" + server.host() + "/kvb_update/"
                                  + QString::number(thisYear) + "/info_v2.sig " + refusal);
        QVERIFY2(lines.at(1).startsWith("Fehler beim Laden der Infodatei: https://" + server.host() + "/kvb_update/"
                                        + QString::number(thisYear + 1) + "/info_v2.bin "), qPrintable(log));
        // Refused before the catalogue body is asked for.
        QCOMPARE(server.requestCount(bodyPath), bodyRequests);
    }
    // Starting the updater changes nothing in the record, whether the release was accepted or
    // refused; a verified release is not yet an installed one.
    QCOMPARE(readFile(fixture->installFolder() + "releaseinfo.dat"), recordBefore);
}

void TestSignedRelease::archiveSidecar_data()
{
    QTest::addColumn<QString>("signer");          // empty: no sidecar
    QTest::addColumn<bool>("archiveChanged");     // a byte of the archive changed after signing
    QTest::addColumn<qint64>("expiresIn");
    QTest::addColumn<quint64>("installed");       // releaseinfo.dat for the archive's year; 0: none
    QTest::addColumn<int>("padding");             // bytes appended to the sidecar
    QTest::addColumn<QString>("refusal");         // empty: accepted
    const qint64 day = 86400;
    QTest::newRow("valid sidecar") << "old" << false << day << quint64(0) << 0 << "";
    QTest::newRow("no sidecar") << "" << false << day << quint64(0) << 0 << "Keine Signatur gefunden.";
    QTest::newRow("sidecar of an unknown key") << "stranger" << false << day << quint64(0) << 0
                                               << "Unbekannter Signaturschlüssel.";
    // The statement keeps the hash of the archive as it was, so the changed file counts as a
    // different one.
    QTest::newRow("archive doctored after signing") << "old" << true << day << quint64(0) << 0
                                                    << "Die Signatur gehört zu einer anderen Datei.";
    QTest::newRow("expired") << "old" << false << qint64(-1) << quint64(0) << 0 << "Die Signatur ist abgelaufen.";
    // The test signs release 7, one below the 8 recorded here.
    QTest::newRow("rollback") << "old" << false << day << quint64(8) << 0
                              << "Das Release ist älter als das installierte.";
    // A valid statement followed by 8 MiB of line feeds: the extra length alone must lead to the
    // refusal, as the front part would pass.
    QTest::newRow("oversized sidecar") << "old" << false << day << quint64(0) << (8 << 20)
                                       << "Die Signatur ist beschädigt.";
}

void TestSignedRelease::archiveSidecar()
{
    QFETCH(QString, signer);
    QFETCH(bool, archiveChanged);
    QFETCH(qint64, expiresIn);
    QFETCH(quint64, installed);
    QFETCH(int, padding);
    QFETCH(QString, refusal);

    const QString archive = fixture->root.filePath("kontovia.dat");
    // The archive's catalogue names its record, as a built archive's does.
    const QJsonArray data{fixture::fileEntry("payload.txt", "payload body")};
    QVERIFY(fixture::writeArchive(archive, 2031, fixture::catalogue(QJsonArray{fixture::component("Offline", {}, data)}),
                                  {{"payload body", 0, 0}}));
    QByteArray bytes = readFile(archive);
    // Taken from the file as written, before the byte is changed below. Hashing later would sign
    // the changed archive, and its row would pass.
    const QByteArray hash = QByteArray::fromHex(sha256Hex(bytes).toLatin1());
    if (!signer.isEmpty()) {
        Signed fields{signer, 2031, hash, 7, expiresIn, StatementSubject::OfflineArchive};
        // The sidecar's name is the archive's full name with ".sig" added. Padding of 0 appends
        // nothing.
        QVERIFY(writeFile(archive + ".sig", statement(fields) + QByteArray(padding, '\n')));
    }
    // The last byte lies in the compressed catalogue: an archive changed after it was signed.
    bytes[bytes.size() - 1] = char(bytes.at(bytes.size() - 1) ^ (archiveChanged ? 0x01 : 0x00));
    // Written back in every row; without a change the XOR with 0x00 gives the same bytes.
    QVERIFY(writeFile(archive, bytes));
    if (installed)
        recordInstalled(2031, installed);
    trust({"old"});

    // The one answer is for the error box of a refused row; an accepted row shows no box. The
    // unreachable host keeps a server catalogue from taking the place of a refused archive.
    auto updater = fixture->open({"--offline", archive}, InstallationLayout::unreachableHost(), {UpdateUi::Answer::Ok});
    UpdaterState& state = updater->state;
    QCOMPARE(updater->startupUnexpected, 0);
    if (refusal.isEmpty()) {
        QCOMPARE(updater->startupMessages.size(), 0);
        QVERIFY(state.offlineLoaded);
        QCOMPARE(state.verifiedRelease, quint64(7));
        // The archive holds one record, and its body is staged once the statement has passed.
        QCOMPARE(state.stagedFileMap.size(), 1);
    } else {
        QCOMPARE(updater->startupTitles(), QStringList{"Fehler beim Prüfen der Signatur:"});
        QCOMPARE(updater->startupTexts(), QStringList{refusal});
        QVERIFY(!state.offlineLoaded);
        QVERIFY(state.stagedFileMap.isEmpty());
        // This is a pointer test: a refused archive must not even cause the staging file to be
        // created.
        QVERIFY(!state.stagingFile);   // nothing of the archive was read
        QCOMPARE(state.verifiedRelease, quint64(0));
    }
}

void TestSignedRelease::installationRecordsTheRelease()
{
    const QString folder = server.yearFolder(thisYear);
    const QJsonDocument document = fixture::catalogue(QJsonArray{fixture::component("Signed")});
    const EncodedCatalogue encoded = encodeCatalogue(document);
    QVERIFY(fixture::publish(folder, document));
    // The encoded hash is hexadecimal text, while the statement carries the raw bytes.
    const QByteArray hash = QByteArray::fromHex(encoded.hash.toLatin1());
    QVERIFY(writeFile(folder + "/info_v2.sig", statement({"old", thisYear, hash, 20270301000000ull, 86400})));
    recordInstalled(thisYear - 5, 11);   // another year's line is kept
    trust({"old"});
    {
        // The block ends this run before a second updater opens the same installation further
        // down.
        auto updater = fixture->open({}, server.host());
        QCOMPARE(updater->startupMessages.size(), 0);
        QCOMPARE(updater->archiveQuestions, QList<bool>());
        QCOMPARE(updater->state.verifiedRelease, 20270301000000ull);
        // Queued before the write step, which raises the result box.
        updater->ui.ok();
        writeAsAfterConfirmations(*updater, 3);
        QCOMPARE(updater->ui.titles(), (QStringList{"Ergebnis:"}));
    }
    // The new line is added after the older year's, whose release 11 must survive: the record is
    // extended and not replaced as a whole.
    QCOMPARE(readFile(fixture->installFolder() + "releaseinfo.dat"),
             QByteArray::number(thisYear - 5) + " 11\n" + QByteArray::number(thisYear) + " 20270301000000\n");
    // Five pieces mean four line feeds in the file.
    QCOMPARE(readFile(fixture->installFolder() + "versioninfo.dat").split('\n').size(), 5);
    // The wildcard also matches names with something after "releaseinfo.dat", so a temporary copy
    // left beside the record would show up here.
    QCOMPARE(QDir(fixture->installFolder()).entryList({"releaseinfo.dat*"}, QDir::Files | QDir::Hidden),
             QStringList{"releaseinfo.dat"});

    // The older statement that the server could still serve is now refused.
    QVERIFY(writeFile(folder + "/info_v2.sig", statement({"old", thisYear, hash, 20270201000000ull, 86400})));
    auto updater = fixture->open({}, server.host());
    // The refusal is the first line, ahead of next year's missing folder.
    QVERIFY(updater->ui.logLines().value(0).endsWith("Das Release ist älter als das installierte."));
    QCOMPARE(updater->listedComponents, 0);
}

void TestSignedRelease::unsignedInstallationRecordsNothing()
{
    // Without trusted keys a statement on the server is not even fetched, and nothing is recorded.
    const QString folder = server.yearFolder(thisYear);
    QVERIFY(fixture::publish(folder, fixture::catalogue(QJsonArray{fixture::component("Plain")})));
    // Content that could not pass as a statement: if it were checked, the catalogue would be
    // refused and no component listed.
    QVERIFY(writeFile(folder + "/info_v2.sig", "garbage"));
    const QString statementPath = "/kvb_update/" + QString::number(thisYear) + "/info_v2.sig";
    const int statementRequests = server.requestCount(statementPath);
    auto updater = fixture->open({}, server.host());
    UpdaterState& state = updater->state;
    QCOMPARE(updater->listedComponents, 1);
    QCOMPARE(state.verifiedRelease, quint64(0));
    // Compared with the count taken before the start, because the log also holds requests of
    // earlier cases.
    QCOMPARE(server.requestCount(statementPath), statementRequests);
    updater->ui.ok();
    writeAsAfterConfirmations(*updater, 3);
    // Shows that the installation did run, so the missing record in the next check is not due to a
    // write that failed.
    QVERIFY(QFileInfo::exists(fixture->installFolder() + "versioninfo.dat"));
    QVERIFY(!QFileInfo::exists(fixture->installFolder() + "releaseinfo.dat"));
}

// A run that could not sync its folders left its files current and the release unrecorded: the
// window's search, finding nothing to update, records it with one line, and only once.
void TestSignedRelease::searchOfACurrentInstallationRecordsTheRelease()
{
    const QString folder = server.yearFolder(thisYear);
    const QByteArray body("installed and current");
    const QJsonDocument document = fixture::catalogue(
        QJsonArray{fixture::component("Signed", {}, QJsonArray{fixture::fileEntry("lib/a.txt", body)})});
    QVERIFY(fixture::publish(folder, document));
    const QByteArray hash = QByteArray::fromHex(encodeCatalogue(document).hash.toLatin1());
    QVERIFY(writeFile(folder + "/info_v2.sig", statement({"old", thisYear, hash, 20270301000000ull, 86400})));
    // The installed file has the body the catalogue names, so the search finds nothing to update.
    QVERIFY(fixture::writeDatedFile(fixture->installFolder() + "lib/a.txt", body));
    // The record lags behind the offered release. The statement therefore passes the rollback
    // check, and the search has something to add.
    recordInstalled(thisYear, 20270201000000ull);
    trust({"old"});
    auto updater = fixture->open({}, server.host());
    ScriptedUi& script = updater->ui;
    QCOMPARE(updater->state.verifiedRelease, 20270301000000ull);
    const QString line = "Fehlender Vermerk des installierten Release nachgetragen: " + fixture->installFolder()
        + "releaseinfo.dat (Release 20270301000000)";
    // The first search must report the line and the second must not. That holds only if the log no
    // longer contains the first search's lines when the second one is done.
    for (const bool first : {true, false}) {
        // Each search raises two boxes, and their answers have to be there before it starts.
        script.ok().ok();
        searchAsTheWindow(*updater);
        QCOMPARE(script.texts().mid(script.texts().size() - 2),
                 (QStringList{"Alle Dateien sind aktuell.", "Alle Dateien sind aktuell."}));
        QCOMPARE(script.logLines().contains(line), first);
        // Still a single line for the year after both searches: the older number is replaced, not
        // followed by a second entry.
        QCOMPARE(readFile(fixture->installFolder() + "releaseinfo.dat"),
                 QByteArray::number(thisYear) + " 20270301000000\n");
    }
    // Updating the record does not count as an update the user could start.
    QVERIFY(!script.updateEnabled);
    QCOMPARE(script.unexpected(), 0);
}

// As in recordInstalled(), a failing QVERIFY ends just this helper, and the calling case runs on.
void TestSignedRelease::writeSignedArchive(const QString& path, const QString& name, const QByteArray& body,
                                           int year, quint64 release)
{
    const QJsonArray data{fixture::fileEntry("payload.txt", body)};
    QVERIFY(fixture::writeArchive(path, year, fixture::catalogue(QJsonArray{fixture::component(name, {}, data)}),
                                  {{body, 0, 0}}));
    // Leaving here means that no file exists at the sidecar's path, which the FIFO case needs and
    // which makes the swapped archive an unsigned one.
    if (!release)
        return;
    // Read back from disk, so the hash covers the finished file with its catalogue and records.
    const QByteArray hash = QByteArray::fromHex(sha256Hex(readFile(path)).toLatin1());
    Signed fields{"old", year, hash, release, 86400, StatementSubject::OfflineArchive};
    QVERIFY(writeFile(path + ".sig", statement(fields)));
}

// Release numbers grow across years: with release 200 of next year's catalogue installed, neither
// this year's folder nor an archive of last year can bring back an older release.
void TestSignedRelease::rollbackAcrossYears_data()
{
    QTest::addColumn<bool>("offline");
    QTest::addColumn<quint64>("release");
    QTest::addColumn<bool>("refused");
    // With 200 installed, 50 is refused and 201 accepted, although both belong to a year before
    // the recorded one.
    QTest::newRow("server: this year's older release") << false << quint64(50) << true;
    QTest::newRow("server: this year's newer release") << false << quint64(201) << false;
    QTest::newRow("archive of last year, older release") << true << quint64(50) << true;
    // The limit itself: 200 over 200 is no rollback, even from an archive two years older than the
    // recorded catalogue.
    QTest::newRow("archive of last year, the same release") << true << quint64(200) << false;
}

void TestSignedRelease::rollbackAcrossYears()
{
    QFETCH(bool, offline);
    QFETCH(quint64, release);
    QFETCH(bool, refused);
    // The record's one line is for next year, so a comparison limited to the offered catalogue's
    // own year would find nothing and let release 50 through.
    recordInstalled(thisYear + 1, 200);
    trust({"old"});
    const QString rollback = QStringLiteral("Das Release ist älter als das installierte.");
    if (offline) {
        const QString archive = fixture->root.filePath("kontovia.dat");
        // The year is the archive's and the statement's alike, so the release number is the only
        // possible ground for a refusal.
        writeSignedArchive(archive, "Offline", "payload body", thisYear - 1, release);
        auto updater = fixture->open({"--offline", archive}, InstallationLayout::unreachableHost(), {UpdateUi::Answer::Ok});
        UpdaterState& state = updater->state;
        QCOMPARE(state.offlineLoaded, !refused);
        QCOMPARE(updater->startupTexts(), refused ? QStringList{rollback} : QStringList{});
        // A refused release must not remain in the state, where 0 stands for none verified.
        QCOMPARE(state.verifiedRelease, refused ? quint64(0) : release);
        return;
    }
    // Next year's folder answers 404; this year's serves a valid, unexpired statement.
    const QString folder = server.yearFolder(thisYear);
    const QJsonDocument document = fixture::catalogue(QJsonArray{fixture::component("This year")});
    QVERIFY(fixture::publish(folder, document));
    const QByteArray hash = QByteArray::fromHex(encodeCatalogue(document).hash.toLatin1());
    QVERIFY(writeFile(folder + "/info_v2.sig", statement({"old", thisYear, hash, release, 86400})));
    auto updater = fixture->open({}, server.host());
    UpdaterState& state = updater->state;
    QCOMPARE(updater->listedComponents == 0, refused);
    // An accepted start logs nothing; value(0) then gives an empty string, which does not end with
    // the message, so one comparison serves both outcomes.
    QCOMPARE(updater->ui.logLines().value(0).endsWith(rollback), refused);
    QCOMPARE(state.verifiedRelease, refused ? quint64(0) : release);
}

// The archive's path is a link that the link-flip shim turns to an unsigned archive as soon as
// the signed one it led to is closed: what is read must still be what was checked.
void TestSignedRelease::archiveSwappedAfterItsCheck()
{
    // Without the shim the link would stay where it is and the case would prove nothing, so it is
    // skipped.
    if (!qEnvironmentVariable("LD_PRELOAD").contains("linkflipshim"))
        QSKIP("needs the link-flip shim preloaded (POSIX)");
    const QString signedArchive = fixture->root.filePath("signed.dat");
    const QString swappedArchive = fixture->root.filePath("swapped.dat");
    const QString archive = fixture->root.filePath("kontovia.dat");
    writeSignedArchive(signedArchive, "Signed", "signed body", 2031, 7);
    // Release 0 writes no sidecar; a name and body of its own let the checks at the end tell which
    // archive was read.
    writeSignedArchive(swappedArchive, "Swapped", "swapped body", 2031, 0);
    QVERIFY(QFile::link(signedArchive, archive));
    // The updater is given the link's path, and the statement is looked up beside that name, not
    // beside the file the link leads to.
    QVERIFY(QFile::rename(signedArchive + ".sig", archive + ".sig"));
    trust({"old"});
    // canonicalFilePath() returns an empty string for a file that does not exist, so the archives
    // have to be written before this point.
    qputenv("KV_FLIP_FROM", QFileInfo(signedArchive).canonicalFilePath().toLocal8Bit());
    qputenv("KV_FLIP_LINK", archive.toLocal8Bit());
    qputenv("KV_FLIP_TO", swappedArchive.toLocal8Bit());
    auto updater = fixture->open({"--offline", archive}, InstallationLayout::unreachableHost(), {UpdateUi::Answer::Ok});
    qunsetenv("KV_FLIP_FROM");
    qunsetenv("KV_FLIP_LINK");
    qunsetenv("KV_FLIP_TO");
    // Guards the case itself: if the link had not moved, the checks below would pass without
    // having tested anything.
    QCOMPARE(QFileInfo(archive).symLinkTarget(), QFileInfo(swappedArchive).canonicalFilePath()); // it flipped
    UpdaterState& state = updater->state;
    QCOMPARE(updater->startupMessages.size(), 0);
    QVERIFY(state.offlineLoaded);
    QCOMPARE(state.verifiedRelease, quint64(7));
    QCOMPARE(state.catalogue.component(0).name, QStringLiteral("Signed"));
    // The staged body must come from the signed archive too. Checking the catalogue's name alone
    // would miss records read from the other file.
    QCOMPARE(state.stagedFileMap.uniqueKeys(), QStringList{sha256Hex("signed body")});
}

// A FIFO that someone put at the release record or at the archive's statement is not waited for.
void TestSignedRelease::fifoAtTheRecordOrTheStatement_data()
{
    QTest::addColumn<QString>("where");    // "record" or "sidecar"
    QTest::addColumn<QString>("refusal");  // empty: accepted
    // A record that is no regular file does not stop the start, whereas a statement of that kind
    // is refused as damaged.
    QTest::newRow("FIFO at the release record") << "record" << "";
    QTest::newRow("FIFO at the archive's statement") << "sidecar" << "Die Signatur ist beschädigt.";
}

void TestSignedRelease::fifoAtTheRecordOrTheStatement()
{
    QFETCH(QString, where);
    QFETCH(QString, refusal);
    const QString archive = fixture->root.filePath("kontovia.dat");
    // The record row needs a valid statement to get as far as the record. The sidecar row writes
    // none, because mkfifo() fails when the name is already taken.
    writeSignedArchive(archive, "Offline", "payload body", 2031, where == "record" ? 7 : 0);
    const QString path = where == "record" ? QString(fixture->installFolder() + "releaseinfo.dat") : QString(archive + ".sig");
    // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does
    // so here, so an updater that waited would hang in open().
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    trust({"old"});
    auto updater = fixture->open({"--offline", archive}, InstallationLayout::unreachableHost(), {UpdateUi::Answer::Ok});
    UpdaterState& state = updater->state;
    // An empty refusal stands for an accepted archive, so the same column decides whether it loads
    // and whether a box appears.
    QCOMPARE(state.offlineLoaded, refusal.isEmpty());
    QCOMPARE(updater->startupTexts(), refusal.isEmpty() ? QStringList{} : QStringList{refusal});
}

QTEST_MAIN(TestSignedRelease)
#include "tst_signedrelease.moc"
