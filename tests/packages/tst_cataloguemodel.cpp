// Reading the catalogue document into values: the readers' defaults, the entry's position, the
// times, the deltas, and the builder's entry objects read back as they were written.
#include "packages/catalogue.h"
#include "packages/cataloguemodel.h"
#include "packages/compression.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <time.h>

namespace {
// Wraps the components in a document with a fixed version. Without a second argument "main_info"
// is an empty array, so the catalogue has no notices.
QJsonDocument document(const QJsonArray& components, const QJsonArray& mainInfo = {})
{
    return QJsonDocument(QJsonObject{{"version", "2027.1"}, {"main_info", mainInfo}, {"data", components}});
}

// 64 characters, the length of a SHA-256 in hex. The readers are not asked to check it against any
// content.
const QString hashA = QString(64, QLatin1Char('a'));
} // namespace

// The class keeps no state; each test builds its own document and reads it through
// Catalogue::fromDocument. A test with a partner ending in _data runs once for each row of that
// partner.
class TestCatalogueModel : public QObject
{
    Q_OBJECT
private slots:
    void nullDocumentIsNotLoaded();
    void missingValuesReadAsDefaults();
    void componentValues_data();
    void componentValues();
    void entriesKnowTheirPlace();
    void entryTimes_data();
    void entryTimes();
    void timesSharedByEntries();
    void modifiedSinceEpoch_data();
    void modifiedSinceEpoch();
    void sizes_data();
    void sizes();
    void deltaSizes_data();
    void deltaSizes();
    void outsideTheCatalogueIsEmpty();
    void builderEntryReadsBack();
    void methodDeltasBesideDeltas();
    void payloadNames();
};

void TestCatalogueModel::nullDocumentIsNotLoaded()
{
    QString error;
    const Catalogue catalogue = Catalogue::fromDocument(QJsonDocument(), &error);
    QVERIFY(!catalogue.isLoaded());
    QCOMPARE(error, QStringLiteral("Fehler beim Laden des JSON-Dokuments."));
    QVERIFY(catalogue.components().isEmpty());

    // Cleared so that the last check sees any text set by a successful read, not the one left by
    // the failed read above.
    error.clear();
    QVERIFY(Catalogue::fromDocument(document({}), &error).isLoaded());
    QVERIFY(error.isEmpty());
}

// "data" missing or of another type reads as no components; a component or entry that is no
// object reads with every default.
void TestCatalogueModel::missingValuesReadAsDefaults()
{
    QCOMPARE(Catalogue::fromDocument(QJsonDocument(QJsonObject{{"data", "x"}})).components().size(), 0);
    // An array as root has no "data" to look up, so it reads like an object without components.
    QVERIFY(Catalogue::fromDocument(QJsonDocument(QJsonArray{1, 2})).components().isEmpty());

    // Component 0 is the number 7 and component 1 holds a single entry that is a text. Neither is
    // dropped: each keeps its place with default values, so later positions do not shift.
    const Catalogue catalogue = Catalogue::fromDocument(document({QJsonValue(7), QJsonObject{{"data", QJsonArray{"x"}}}}));
    QCOMPARE(catalogue.components().size(), 2);
    const CatalogueComponent& none = catalogue.component(0);
    QCOMPARE(none.index, 0);
    QCOMPARE(none.name, QString());
    QCOMPARE(none.type, QString());
    QCOMPARE(none.subtype, 0);
    QCOMPARE(none.size, qint64(0));
    QCOMPARE(none.count, 0);
    // The default is true because only the text "0" under "active" clears it. In the same way only
    // "1" under "disable" locks, so a missing key leaves the component open.
    QVERIFY(none.preselected);
    QVERIFY(!none.locked);
    QVERIFY(!none.cert && !none.beta && !none.bit64);
    // The arguments are the component's position and then the entry's position within it.
    const CatalogueEntry& entry = catalogue.entry(1, 0);
    QCOMPARE(entry.componentIndex, 1);
    QCOMPARE(entry.index, 0);
    QCOMPARE(entry.targetPath, QString());
    QCOMPARE(entry.kind, EntryKind::File);
    QCOMPARE(entry.sha256, QString());
    QCOMPARE(entry.size, qint64(0));
    QVERIFY(!entry.times.modified.isValid());
    QVERIFY(entry.deltas.isEmpty());
}

void TestCatalogueModel::componentValues_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("preselected");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<int>("subtype");
    QTest::newRow("ordinary") << QJsonObject{{"type", ""}, {"active", ""}, {"disable", ""}, {"subtype", -1}}
                              << "" << true << false << -1;
    // The type is read in lower case, so code that compares types need not care how the catalogue
    // spells them.
    QTest::newRow("upper-case type") << QJsonObject{{"type", "ELSTER"}} << "elster" << true << false << 0;
    QTest::newRow("active 0") << QJsonObject{{"active", "0"}} << "" << false << false << 0;
    // The text is compared as a whole, not as a number: "00" is not "0", so the component stays
    // preselected. "true" under "disable" fails to lock for the same reason.
    QTest::newRow("active 00") << QJsonObject{{"active", "00"}} << "" << true << false << 0;
    QTest::newRow("disable 1") << QJsonObject{{"disable", "1"}} << "" << true << true << 0;
    QTest::newRow("disable true") << QJsonObject{{"disable", "true"}} << "" << true << false << 0;
    QTest::newRow("exec edition") << QJsonObject{{"type", "Exec"}, {"subtype", 3}} << "exec" << true << false << 3;
    // Reads as 0 and not as 2: a number that is not whole is dropped for the default instead of
    // being rounded.
    QTest::newRow("subtype not integral") << QJsonObject{{"subtype", 2.5}} << "" << true << false << 0;
    QTest::newRow("subtype as text") << QJsonObject{{"subtype", "3"}} << "" << true << false << 0;
}

void TestCatalogueModel::componentValues()
{
    QFETCH(QJsonObject, object);
    QFETCH(QString, type);
    QFETCH(bool, preselected);
    QFETCH(bool, locked);
    QFETCH(int, subtype);
    // These values are the same for each row and are added to the row's own keys. "beta" is left
    // out on purpose of the check below, which expects it to read as false while its neighbours
    // are true.
    object.insert("name", "Kontovia");
    object.insert("version", "2027.1");
    object.insert("os", "win10;win11");
    object.insert("bit64", true);
    object.insert("cert", true);
    object.insert("info", "<b>Hinweis</b>");
    object.insert("size", 123456);
    object.insert("count", 2);
    // Taken as a value, because the catalogue it comes from is a temporary that ends with this
    // statement.
    const CatalogueComponent component = Catalogue::fromDocument(document({object})).component(0);
    QCOMPARE(component.type, type);
    QCOMPARE(component.preselected, preselected);
    QCOMPARE(component.locked, locked);
    QCOMPARE(component.subtype, subtype);
    QCOMPARE(component.name, QStringLiteral("Kontovia"));
    QCOMPARE(component.version, QStringLiteral("2027.1"));
    QCOMPARE(component.os, QStringLiteral("win10;win11"));
    QVERIFY(component.bit64 && component.cert && !component.beta);
    QCOMPARE(component.info, QStringLiteral("<b>Hinweis</b>"));
    QCOMPARE(component.size, qint64(123456));
    QCOMPARE(component.count, 2); // as stated, whatever "data" holds
}

void TestCatalogueModel::entriesKnowTheirPlace()
{
    const QJsonArray first{QJsonObject{{"targetpath", "a"}}, QJsonObject{{"targetpath", "b"}}};
    const QJsonArray second{QJsonObject{{"targetpath", "c"}, {"isdir", true}}};
    // The second notice has no "os", so its text must still be read when the other key is missing.
    const QJsonArray notices{QJsonObject{{"os", "winxp"}, {"info", "alt"}}, QJsonObject{{"info", "neu"}}};
    const Catalogue catalogue = Catalogue::fromDocument(
        document({QJsonObject{{"data", first}}, QJsonObject{{"data", second}}}, notices));
    QCOMPARE(catalogue.version(), QStringLiteral("2027.1"));
    QCOMPARE(catalogue.notices().size(), 2);
    QCOMPARE(catalogue.notices().at(0).os, QStringLiteral("winxp"));
    QCOMPARE(catalogue.notices().at(1).info, QStringLiteral("neu"));
    QCOMPARE(catalogue.entry(0, 1).targetPath, QStringLiteral("b"));
    QCOMPARE(catalogue.entry(0, 1).componentIndex, 0);
    // The position counts within the component: "b" is 1 in component 0, and "c" starts again at 0
    // in component 1.
    QCOMPARE(catalogue.entry(0, 1).index, 1);
    QCOMPARE(catalogue.entry(1, 0).targetPath, QStringLiteral("c"));
    QCOMPARE(catalogue.entry(1, 0).componentIndex, 1);
    QCOMPARE(catalogue.entry(1, 0).kind, EntryKind::Folder);
}

void TestCatalogueModel::entryTimes_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QDateTime>("time");
    // A text without an offset is local time, so the expected value is built with Qt::LocalTime
    // and the row holds in any zone that has this time.
    QTest::newRow("ISO text") << QJsonValue("2020-01-02T03:04:05")
                              << QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QDateTime();
    QTest::newRow("not a time") << QJsonValue("gestern") << QDateTime();
    // The number is 2020-01-02T03:04:05 UTC in seconds since the epoch. It must still read as no
    // time, since only texts are parsed.
    QTest::newRow("a number") << QJsonValue(1577934245) << QDateTime();
}

void TestCatalogueModel::entryTimes()
{
    QFETCH(QJsonValue, value);
    QFETCH(QDateTime, time);
    // One value for all three keys, so a row covers the created, modified and accessed times
    // together.
    const QJsonObject entry{{"time_c", value}, {"time_m", value}, {"time_r", value}};
    const CatalogueTimes times = Catalogue::fromDocument(document({QJsonObject{{"data", QJsonArray{entry}}}}))
                                     .entry(0, 0).times;
    QCOMPARE(times.created, time);
    QCOMPARE(times.modified, time);
    QCOMPARE(times.accessed, time);
}

// Times are parsed once per text for the whole catalogue: every entry of every component still
// reads its own, equal texts give equal times, and a text that does not parse stays invalid.
void TestCatalogueModel::timesSharedByEntries()
{
    // Text 2 does not parse, and text 3 differs from text 0 by a single second. Mixing up two
    // nearly equal texts would therefore show.
    const QStringList texts{"2020-01-02T03:04:05", "2021-06-07T08:09:10", "gestern", "2020-01-02T03:04:06"};
    // Takes positions in the list of texts, in the order created, modified, accessed.
    auto entry = [&](int c, int m, int r) {
        return QJsonObject{{"time_c", texts.at(c)}, {"time_m", texts.at(m)}, {"time_r", texts.at(r)}};
    };
    const Catalogue catalogue = Catalogue::fromDocument(document(
        {QJsonObject{{"data", QJsonArray{entry(0, 1, 0), entry(1, 0, 3)}}},
         QJsonObject{{"data", QJsonArray{entry(3, 2, 1), entry(0, 0, 0)}}}}));
    // Parses the text anew each time, apart from anything the catalogue shares between entries.
    auto time = [&](int index) { return QDateTime::fromString(texts.at(index), Qt::ISODate); };
    const QList<QList<int>> expected{{0, 1, 0}, {1, 0, 3}, {3, 2, 1}, {0, 0, 0}};
    for (int i = 0; i < expected.size(); ++i) {
        // Turns the running number into a place, two entries to a component. For i = 2 that is
        // component 1, entry 0, expected as {3, 2, 1}: created from text 3, modified invalid from
        // text 2, accessed from text 1.
        const CatalogueTimes times = catalogue.entry(i / 2, i % 2).times;
        QCOMPARE(times.created, time(expected.at(i).at(0)));
        QCOMPARE(times.modified, time(expected.at(i).at(1)));
        QCOMPARE(times.accessed, time(expected.at(i).at(2)));
    }
    QVERIFY(!catalogue.entry(1, 0).times.modified.isValid());
    QVERIFY(catalogue.entry(0, 1).times.accessed.isValid());
    // Text 3 against text 0: the two times are one second apart and must not have been merged.
    QVERIFY(catalogue.entry(0, 1).times.accessed != catalogue.entry(0, 0).times.created);
}

void TestCatalogueModel::modifiedSinceEpoch_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("text");
    // In summer Berlin is two hours ahead of UTC, so 12:00 there is 10:00 UTC; in the winter row
    // it is one hour, so 11:00 UTC. One fixed offset for all entries would fail one of the two
    // rows.
    QTest::newRow("Berlin, summer") << QByteArray("Europe/Berlin") << QStringLiteral("2026-07-01T12:00:00");
    QTest::newRow("Berlin, winter") << QByteArray("Europe/Berlin") << QStringLiteral("2026-01-15T12:00:00");
    // This local time occurs twice that night and the one in the row after it not at all. The test
    // sets no moment of its own for them; it asks that the catalogue gives the one QDateTime
    // gives.
    QTest::newRow("Berlin, 02:30 on the night the clock goes back")
        << QByteArray("Europe/Berlin") << QStringLiteral("2026-10-25T02:30:00");
    QTest::newRow("Berlin, 02:30 on the night the clock goes forward")
        << QByteArray("Europe/Berlin") << QStringLiteral("2026-03-29T02:30:00");
    // The text has its own offset, so the moment is 07:00 UTC whatever the zone is.
    QTest::newRow("Berlin, with an offset") << QByteArray("Europe/Berlin") << QStringLiteral("2026-07-01T12:00:00+05:00");
    QTest::newRow("Berlin, UTC") << QByteArray("Europe/Berlin") << QStringLiteral("2026-01-15T12:00:00Z");
}

// The modification time in milliseconds since the epoch, worked out once when the catalogue is
// read, is what the local time read from the text gives; an entry made otherwise works it out.
void TestCatalogueModel::modifiedSinceEpoch()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, text);
    // Remembered apart from the value, because an unset TZ and an empty one are different
    // settings, and qgetenv gives an empty array for both.
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    const QByteArray zoneBefore = qgetenv("TZ");
    qputenv("TZ", zone);
    // Makes the C library take over the changed TZ; setting the variable alone need not be enough.
    tzset();
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    const QJsonObject entry{{"time_m", text}};
    // Both entries have the same text and the second one is read, so the milliseconds must also be
    // right for an entry whose time was already parsed for another.
    const CatalogueEntry read = Catalogue::fromDocument(document({QJsonObject{{"data", QJsonArray{entry, entry}}}})).entry(0, 1);
    // Made by hand with only the time set, so modifiedSinceEpoch() has to work the number out from
    // it.
    CatalogueEntry made;
    made.times.modified = time;
    // All three numbers are taken while the test's zone is in force, because a local time gives
    // another moment in another zone.
    const qint64 expected = time.toMSecsSinceEpoch();
    const qint64 fromRead = read.modifiedSinceEpoch();
    const qint64 fromMade = made.modifiedSinceEpoch();
    // The zone is put back before the first QCOMPARE. A failing comparison returns at once and
    // would otherwise leave the wrong zone to the tests that follow.
    if (hadZone)
        qputenv("TZ", zoneBefore);
    else
        qunsetenv("TZ");
    tzset();
    QCOMPARE(read.times.modified, time);
    QCOMPARE(fromRead, expected);
    QCOMPARE(fromMade, expected);
}

void TestCatalogueModel::sizes_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<qint64>("size");
    QTest::newRow("bytes") << QJsonValue(4096) << qint64(4096);
    // 2^31 - 1 is the largest size an entry can state. One more, in the next row, reads as 0
    // instead of wrapping round to a negative number.
    QTest::newRow("largest") << QJsonValue(2147483647) << qint64(2147483647);
    QTest::newRow("beyond 32 bits") << QJsonValue(2147483648.0) << qint64(0);
    QTest::newRow("not integral") << QJsonValue(12.5) << qint64(0);
    QTest::newRow("missing") << QJsonValue() << qint64(0);
    QTest::newRow("text") << QJsonValue("12") << qint64(0);
    // Far outside every integer type, so it must be caught by its range before any conversion.
    QTest::newRow("1e300") << QJsonValue(1e300) << qint64(0);
}

void TestCatalogueModel::sizes()
{
    QFETCH(QJsonValue, value);
    QFETCH(qint64, size);
    QJsonObject entry{{"targetpath", "a"}};
    if (!value.isUndefined())
        entry.insert("size", value);
    QCOMPARE(Catalogue::fromDocument(document({QJsonObject{{"data", QJsonArray{entry}}}})).entry(0, 0).size, size);
}

void TestCatalogueModel::deltaSizes_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<qint64>("size");
    QTest::newRow("bytes") << QJsonValue(321) << qint64(321);
    QTest::newRow("missing") << QJsonValue() << qint64(-1);
    // Each negative number becomes -1, the same mark as for a size that is no number. For an
    // entry's own size the mark is 0 instead, so the two readings must not be exchanged.
    QTest::newRow("negative") << QJsonValue(-5) << qint64(-1);
    QTest::newRow("text") << QJsonValue("321") << qint64(-1);
    // Larger than any payload, never a wrapped-around small number.
    QTest::newRow("1e300") << QJsonValue(1e300) << std::numeric_limits<qint64>::max();
}

void TestCatalogueModel::deltaSizes()
{
    QFETCH(QJsonValue, value);
    QFETCH(qint64, size);
    QJsonObject delta{{"from", hashA}};
    if (!value.isUndefined())
        delta.insert("size", value);
    // The second delta is always good. It shows that an unusable size drops neither its own delta
    // nor the one after it.
    const QJsonObject entry{{"targetpath", "a"}, {"deltas", QJsonArray{delta, QJsonObject{{"from", "b"}, {"size", 9}}}}};
    const CatalogueEntry read = Catalogue::fromDocument(document({QJsonObject{{"data", QJsonArray{entry}}}})).entry(0, 0);
    QCOMPARE(read.deltas.size(), 2);
    QCOMPARE(read.deltas.at(0).from, hashA);
    QCOMPARE(read.deltas.at(0).size, size);
    QCOMPARE(read.deltas.at(1).size, qint64(9));
}

// A staged record may name a place the catalogue does not have (an offline archive's record).
void TestCatalogueModel::outsideTheCatalogueIsEmpty()
{
    const Catalogue catalogue = Catalogue::fromDocument(
        document({QJsonObject{{"type", "exec"}, {"data", QJsonArray{QJsonObject{{"targetpath", "a"}}}}}}));
    // The four places are past the last entry, before the first entry, past the last component and
    // before the first component.
    for (const auto& place : {qMakePair(0, 1), qMakePair(0, -1), qMakePair(1, 0), qMakePair(-1, 0)}) {
        QCOMPARE(catalogue.entry(place.first, place.second).targetPath, QString());
        // The index -1 tells this empty entry from a real one with an empty path, whose index
        // would be 0 or more.
        QCOMPARE(catalogue.entry(place.first, place.second).index, -1);
    }
    QCOMPARE(catalogue.component(1).type, QString());
    QCOMPARE(catalogue.component(-1).index, -1);
    // The component that does exist is still found, so the empty answers above do not come from an
    // empty catalogue.
    QCOMPARE(catalogue.component(0).type, QStringLiteral("exec"));
}

// The builder writes its entries through catalogueEntryObject: the object has the keys and value
// types the format gives, and reads back as the entry it was.
void TestCatalogueModel::builderEntryReadsBack()
{
    // The accessed time is left unset, which has to be written as null and not left out.
    CatalogueEntry entry;
    entry.targetPath = QStringLiteral("bin/kontovia.exe");
    entry.sha256 = hashA;
    entry.size = 70000;
    entry.times.created = QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5));
    entry.times.modified = QDateTime(QDate(2021, 6, 7), QTime(8, 9, 10));
    const QJsonObject object = catalogueEntryObject(entry);
    // Comparing the whole object also shows that no further key was written: an entry without
    // deltas has no "deltas" key at all.
    QCOMPARE(object, (QJsonObject{{"targetpath", "bin/kontovia.exe"}, {"isdir", false}, {"sha256", hashA},
                                  {"size", 70000}, {"time_c", "2020-01-02T03:04:05"},
                                  {"time_m", "2021-06-07T08:09:10"}, {"time_r", QJsonValue::Null}}));

    // The method is empty, which marks a zstd delta. It is therefore written to "deltas", and
    // without a "method" key.
    entry.deltas = {CatalogueDelta{QString(64, QLatin1Char('b')), 1234, QString()}};
    const QJsonObject withDelta = catalogueEntryObject(entry);
    QCOMPARE(withDelta.value("deltas").toArray(),
             (QJsonArray{QJsonObject{{"from", QString(64, QLatin1Char('b'))}, {"size", 1234}}}));

    const CatalogueEntry read = Catalogue::fromDocument(document({QJsonObject{{"data", QJsonArray{withDelta}}}})).entry(0, 0);
    QCOMPARE(read.targetPath, entry.targetPath);
    QCOMPARE(read.sha256, entry.sha256);
    QCOMPARE(read.size, entry.size);
    QCOMPARE(read.times.created, entry.times.created);
    QCOMPARE(read.times.modified, entry.times.modified);
    QVERIFY(!read.times.accessed.isValid());
    QCOMPARE(read.deltas.size(), 1);
    QCOMPARE(read.deltas.at(0).size, qint64(1234));
}

// Deltas of other methods are read from "method_deltas" into the same list, after the zstd ones;
// written back, "deltas" holds the zstd ones alone, exactly as updaters that read only it saw it.
void TestCatalogueModel::methodDeltasBesideDeltas()
{
    const QString hashB = QString(64, QLatin1Char('b'));
    // hashA is the source in this list and in the next one. Two deltas from the same file by
    // different methods must both be kept.
    const QJsonArray zstd{QJsonObject{{"from", hashA}, {"size", 500}}};
    const QJsonArray others{QJsonObject{{"from", hashA}, {"method", "sadiff"}, {"size", 300}},
                            QJsonObject{{"from", hashB}, {"size", 7}}, // names no method: left out
                            QJsonObject{{"from", hashB}, {"method", "future"}, {"size", "x"}}};
    const QJsonObject listed{{"targetpath", "a.exe"}, {"sha256", hashA}, {"deltas", zstd}, {"method_deltas", others}};
    const CatalogueEntry read = Catalogue::fromDocument(document({QJsonObject{{"data", QJsonArray{listed}}}})).entry(0, 0);
    // One from "deltas" and two of the three in "method_deltas".
    QCOMPARE(read.deltas.size(), 3);
    QVERIFY(read.deltas.at(0).isZstd());
    QCOMPARE(read.deltas.at(0).size, qint64(500));
    QCOMPARE(read.deltas.at(1).method, QStringLiteral("sadiff"));
    QCOMPARE(read.deltas.at(1).from, hashA);
    QCOMPARE(read.deltas.at(1).size, qint64(300));
    // A method name that is not known is kept as it stands, so it can be written back later.
    QCOMPARE(read.deltas.at(2).method, QStringLiteral("future"));
    QCOMPARE(read.deltas.at(2).size, qint64(-1));

    const QJsonObject written = catalogueEntryObject(read);
    QCOMPARE(written.value("deltas").toArray(), zstd);
    // The first delta comes back unchanged. The last one comes back with -1, since its size was
    // the text "x" and the text itself is not kept.
    QCOMPARE(written.value("method_deltas").toArray(),
             (QJsonArray{others.at(0), QJsonObject{{"from", hashB}, {"method", "future"}, {"size", -1}}}));

    // Only other methods: no "deltas" key, as for an entry without deltas.
    CatalogueEntry onlyOthers = read;
    // The zstd delta is the first in the list, as checked above, so this leaves just the two
    // others.
    onlyOthers.deltas.removeFirst();
    const QJsonObject withoutZstd = catalogueEntryObject(onlyOthers);
    QVERIFY(!withoutZstd.contains("deltas"));
    QCOMPARE(withoutZstd.value("method_deltas").toArray().size(), 2);
    onlyOthers.deltas.clear();
    QVERIFY(!catalogueEntryObject(onlyOthers).contains("method_deltas"));
}

// The entry's payload is named by its hash; payloadNameOfBody hashes a body first.
void TestCatalogueModel::payloadNames()
{
    CatalogueEntry entry;
    entry.sha256 = hashA;
    QCOMPARE(entry.payloadName(), hashA + ".bin");
    QCOMPARE(payloadFileName(hashA), hashA + ".bin");
    // The SHA-256 of the three bytes "abc" is a published test value, so the hashing is checked
    // against a result from outside this program.
    QCOMPARE(payloadNameOfBody("abc"), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.bin"));
    // The catalogue body is named by the same rule, from the hash of its binary JSON. The bytes
    // are made twice here, so the test also relies on catalogueToBinary giving the same bytes for
    // equal documents.
    QCOMPARE(encodeCatalogue(document({})).bodyFileName, payloadNameOfBody(catalogueToBinary(document({}))));
}

QTEST_GUILESS_MAIN(TestCatalogueModel)
#include "tst_cataloguemodel.moc"
