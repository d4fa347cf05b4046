// The catalogue read straight from its binary JSON bytes is the one read through QJsonDocument:
// every value of every kind where the readers look, texts in Latin-1 and in UTF-16, numbers of
// every range, roots of another kind, equal keys, and every byte of a document changed, cut off
// or made longer (what QJsonDocument refuses stays unloaded, with the same error text).
#include "formatfixtures.h"
#include "packages/binaryjsonview.h"
#include "packages/catalogue.h"
#include "packages/cataloguemodel.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtEndian>
#include <QtTest>

namespace {

// Each value as text, null texts told apart from empty ones.
QString shown(const QString& text)
{
    // The quotes make empty text print as "" while null prints as <null>. QString's own == calls
    // the two equal, so comparing the values directly would hide that difference.
    return text.isNull() ? QStringLiteral("<null>") : QLatin1Char('"') + text + QLatin1Char('"');
}

// Text is stricter than comparing QDateTime values, whose == compares moments: 12:00+02:00 and
// 10:00Z are equal there but print differently here. The number of the time spec is added for the
// same reason.
QString shown(const QDateTime& time)
{
    return time.isValid() ? time.toString(Qt::ISODateWithMs) + QLatin1Char('/') + QString::number(time.timeSpec())
                          : QStringLiteral("<invalid>");
}

// Everything a catalogue holds, one line per value.
QStringList described(const Catalogue& catalogue)
{
    // This line is present even when nothing was loaded, so a refused document still gives a list
    // to compare.
    QStringList lines{QStringLiteral("loaded %1 version %2").arg(catalogue.isLoaded()).arg(shown(catalogue.version()))};
    // Both texts go into a single arg() call, which replaces the markers in one pass. An "os" text
    // that itself contains %2 therefore stays as it is.
    for (const CatalogueNotice& notice : catalogue.notices())
        lines << QStringLiteral("notice %1 %2").arg(shown(notice.os), shown(notice.info));
    // Flags, ints and 64-bit sizes all pass through this one conversion, so a flag prints as 0 or
    // 1.
    const auto number = [](qint64 value) { return QString::number(value); };
    // The stated count and the number of entries actually read stand side by side on the
    // component's line, because the two are independent of each other.
    for (const CatalogueComponent& c : catalogue.components()) {
        lines << QStringList{QStringLiteral("component"), number(c.index), shown(c.name), shown(c.version),
                             shown(c.type), number(c.subtype), shown(c.os), number(c.size), number(c.bit64),
                             number(c.beta), number(c.cert), number(c.preselected), number(c.locked), shown(c.info),
                             number(c.count), number(c.entries.size())}
                     .join(QLatin1Char(' '));
        for (const CatalogueEntry& e : c.entries) {
            // The milliseconds are asked for only when the modification time is valid; otherwise 0
            // is printed. They stand beside the time itself so that a wrong stored number shows
            // even when the time was read correctly.
            lines << QStringList{QStringLiteral("entry"), number(e.componentIndex), number(e.index), shown(e.targetPath),
                                 number(int(e.kind)), shown(e.sha256), number(e.size), shown(e.times.created),
                                 shown(e.times.modified), shown(e.times.accessed),
                                 number(e.times.modified.isValid() ? e.modifiedSinceEpoch() : 0)}
                         .join(QLatin1Char(' '));
            // Deltas are listed in the order the reader kept them, so a different order counts as
            // a difference too.
            for (const CatalogueDelta& d : e.deltas)
                lines << QStringList{QStringLiteral("delta"), shown(d.from), number(d.size), shown(d.method)}.join(QLatin1Char(' '));
        }
    }
    return lines;
}

QByteArray binaryOf(const QJsonDocument& document)
{
    return catalogueToBinary(document);
}

// Both readers on the same bytes; the lines of the first difference when they differ.
void compareReaders(const QByteArray& binary)
{
    // Each reader gets an error text of its own, so neither can overwrite or supply the other's.
    QString fastError;
    QString documentError;
    const QStringList fast = described(Catalogue::fromBinary(binary, &fastError));
    // For refused bytes catalogueFromBinary gives a null document, and fromDocument turns that
    // into the unloaded catalogue and the error text that the direct reader must match.
    const QStringList throughDocument = described(Catalogue::fromDocument(catalogueFromBinary(binary), &documentError));
    // A failing QCOMPARE returns from this helper only, not from the test that called it. Callers
    // that loop must ask QTest::currentTestFailed() to stop.
    QCOMPARE(fast, throughDocument);
    QCOMPARE(fastError, documentError);
}

// Puts the value under every key of an entry, then into both delta lists twice: as the fields of a
// delta and as a bare list item. For the row "object" the bare item has "size", "from" and
// "method" itself and so has the shape of a delta; for a number it is an item that is no object.
QJsonObject entryOfEveryKind(const QJsonValue& value)
{
    QJsonObject entry;
    for (const char* key : {"targetpath", "isdir", "sha256", "size", "time_c", "time_m", "time_r"})
        entry.insert(QLatin1String(key), value);
    entry.insert("deltas", QJsonArray{QJsonObject{{"from", value}, {"size", value}}, value});
    entry.insert("method_deltas", QJsonArray{QJsonObject{{"from", value}, {"size", value}, {"method", value}}, value});
    return entry;
}

// Builds on entryOfEveryKind in the same way: "data" holds one proper entry and then the bare
// value, so the readers also meet an entry of the wrong kind.
QJsonObject componentOfEveryKind(const QJsonValue& value)
{
    QJsonObject component;
    for (const char* key : {"name", "version", "type", "subtype", "os", "bit64", "beta", "cert", "active", "disable",
                            "info", "size", "count"})
        component.insert(QLatin1String(key), value);
    component.insert("data", QJsonArray{entryOfEveryKind(value), value});
    return component;
}

QJsonDocument documentOfEveryKind(const QJsonValue& value)
{
    // The same pattern once more at the root. The value under "other" shows up in none of the
    // lines from described(); it only makes the document deeper, with arrays and objects inside
    // each other that the check has to get through.
    return QJsonDocument(QJsonObject{{"version", value},
                                     {"main_info", QJsonArray{QJsonObject{{"os", value}, {"info", value}}, value}},
                                     {"data", QJsonArray{componentOfEveryKind(value), value}},
                                     {"other", QJsonObject{{"nested", QJsonArray{value, QJsonObject{{"x", value}}}}}}});
}

// A typical catalogue: two components, files and a folder, times, both kinds of deltas.
QJsonDocument typicalDocument()
{
    // A folder gets no delta lists, so both the present and the absent case occur. "time_r" is
    // null for files and folders alike, so the accessed time is read from a value that is no text.
    const auto entry = [](const QString& path, bool folder, int size, const QString& time) {
        QJsonObject object{{"targetpath", path}, {"isdir", folder}, {"sha256", QString(64, QLatin1Char('a'))},
                           {"size", size}, {"time_c", time}, {"time_m", time}, {"time_r", QJsonValue()}};
        if (!folder) {
            object.insert("deltas", QJsonArray{QJsonObject{{"from", QString(64, QLatin1Char('b'))}, {"size", 120}}});
            // The first size is a whole number given as a double, the second lies far beyond 64
            // bits. The second delta also names no method, and such deltas are left out when the
            // list is read.
            object.insert("method_deltas",
                          QJsonArray{QJsonObject{{"from", QString(64, QLatin1Char('c'))}, {"size", 80.0}, {"method", "x86"}},
                                     QJsonObject{{"from", "d"}, {"size", 1e300}}});
        }
        return object;
    };
    // Holds the values with a special reading: "active" "0" clears the preselection and "disable"
    // "1" locks. "ü" fits Latin-1, while the dash in the last path does not and forces UTF-16 for
    // that whole text. The last time carries its own offset, the others are local.
    const QJsonObject program{{"name", "Kontovia"},  {"version", "2027.1"}, {"type", "EXEC"}, {"subtype", 2},
                              {"os", "win10;win11"}, {"bit64", true},      {"beta", false},  {"cert", true},
                              {"active", "0"},       {"disable", "1"},     {"info", "Hauptprogramm für Büros"},
                              {"size", 1234567},     {"count", 3},
                              {"data", QJsonArray{entry("bin", true, 0, "2026-07-01T12:00:00"),
                                                  entry("bin/kontovia.exe", false, 99999, "2026-01-15T08:30:00"),
                                                  entry("hilfe/übersicht – neu.html", false, 17, "2026-10-25T02:30:00+01:00")}}};
    // Only "name" and "data" are given, so every other field is compared by its default. In zones
    // such as Europe/Berlin the local time 02:30 does not exist on that date.
    const QJsonObject help{{"name", "Hilfe"}, {"data", QJsonArray{entry("hilfe/€.txt", false, 5, "2026-03-29T02:30:00")}}};
    return QJsonDocument(QJsonObject{{"version", "2027.1"},
                                     {"main_info", QJsonArray{QJsonObject{{"os", "win10"}, {"info", "Hinweis"}}}},
                                     {"data", QJsonArray{program, help}}});
}

// The caller must keep at + 4 within the array, as nothing is checked here. data() detaches, so a
// copy that still shares its buffer with the original can be changed without touching the
// original.
void setWord(QByteArray* bytes, int at, quint32 value)
{
    qToLittleEndian(value, bytes->data() + at);
}

quint32 wordAt(const QByteArray& bytes, int at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

} // namespace

// The class has no fields, so the tests share nothing and may run in any order. Qt Test pairs
// valuesOfEveryKind_data with valuesOfEveryKind by name and runs the latter once for each row.
class TestBinaryCatalogue : public QObject
{
    Q_OBJECT
private slots:
    void typicalCatalogue();
    void valuesOfEveryKind_data();
    void valuesOfEveryKind();
    void rootOfAnotherKind();
    void equalKeysReadTheLast();
    void everyByteChanged();
    void cutOffAndLonger();
};

void TestBinaryCatalogue::typicalCatalogue()
{
    // compareReaders also passes when both readers refuse the bytes. The checks further down rule
    // that out for these two documents.
    compareReaders(binaryOf(typicalDocument()));
    compareReaders(binaryOf(fixtureCatalogue()));
    // Read straight from the bytes, not left to QJsonDocument.
    QVERIFY(BinaryJsonView::check(binaryOf(typicalDocument())));
    QVERIFY(BinaryJsonView::check(binaryOf(fixtureCatalogue())));
    // A fixed number, so that two readers agreeing on an empty catalogue would not pass.
    QCOMPARE(Catalogue::fromBinary(binaryOf(typicalDocument())).components().size(), 2);
}

void TestBinaryCatalogue::valuesOfEveryKind_data()
{
    // Each row is one value that documentOfEveryKind repeats under every key, so a row tests the
    // right kind for some keys and the wrong kind for the others.
    QTest::addColumn<QJsonValue>("value");
    QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    QTest::newRow("true") << QJsonValue(true);
    QTest::newRow("false") << QJsonValue(false);
    QTest::newRow("zero") << QJsonValue(0);
    QTest::newRow("minus zero") << QJsonValue(-0.0);
    QTest::newRow("one") << QJsonValue(1);
    QTest::newRow("a small negative number") << QJsonValue(-5);
    // 2^27 is 134217728, so this number does not fit the 27 bits a binary JSON value word has for
    // its content and is stored as a double outside the word.
    QTest::newRow("beyond 27 bits") << QJsonValue(200000000);
    QTest::newRow("the largest int") << QJsonValue(2147483647);
    // 2^31, the first whole number that an int cannot hold. A reader that simply cut it to 32 bits
    // would get a negative size.
    QTest::newRow("one beyond the largest int") << QJsonValue(2147483648.0);
    QTest::newRow("the smallest int") << QJsonValue(-2147483648.0);
    QTest::newRow("one below the smallest int") << QJsonValue(-2147483649.0);
    QTest::newRow("a fraction") << QJsonValue(2.5);
    // 5e18 lies between 2^62 (about 4.6e18) and 2^63 (about 9.2e18), so it still fits a qint64.
    // The next row does not, and converting it without a range check is undefined in C++.
    QTest::newRow("beyond 2^62") << QJsonValue(5e18);
    QTest::newRow("huge") << QJsonValue(1e300);
    // Built from "" so that the text is empty but not null, which shown() tells apart.
    QTest::newRow("empty text") << QJsonValue(QString(""));
    QTest::newRow("Latin-1 text") << QJsonValue(QStringLiteral("Übersicht"));
    QTest::newRow("UTF-16 text") << QJsonValue(QStringLiteral("Büro € 日本"));
    // Under "disable" this text locks the component; under "active" it is not the "0" that clears
    // the preselection. The next row turns both round.
    QTest::newRow("the texts a component looks for") << QJsonValue(QStringLiteral("1"));
    QTest::newRow("zero as text") << QJsonValue(QStringLiteral("0"));
    QTest::newRow("a time") << QJsonValue(QStringLiteral("2026-07-01T12:00:00"));
    // Binary JSON keeps only texts shorter than 32768 characters in Latin-1 form, so this one is
    // stored as UTF-16 although each of its characters would fit.
    QTest::newRow("a long Latin-1 text") << QJsonValue(QString(40000, QLatin1Char('x')));
    QTest::newRow("empty array") << QJsonValue(QJsonArray());
    QTest::newRow("array") << QJsonValue(QJsonArray{1, "zwei", QJsonObject{{"size", 3}}});
    QTest::newRow("empty object") << QJsonValue(QJsonObject());
    QTest::newRow("object") << QJsonValue(QJsonObject{{"size", 3}, {"from", "x"}, {"method", "m"}});
}

// Every key the readers look at holds the same value of one kind.
void TestBinaryCatalogue::valuesOfEveryKind()
{
    QFETCH(QJsonValue, value);
    const QByteArray binary = binaryOf(documentOfEveryKind(value));
    // Asked first, so that the comparison really covers the direct reading and not two runs
    // through QJsonDocument.
    QVERIFY(BinaryJsonView::check(binary));
    compareReaders(binary);
}

void TestBinaryCatalogue::rootOfAnotherKind()
{
    // The root is an array whose item has a "version". That must not be taken for the catalogue's
    // own version by one reader alone.
    compareReaders(binaryOf(QJsonDocument(QJsonArray{QJsonObject{{"version", "1"}}})));
    compareReaders(binaryOf(QJsonDocument(QJsonObject())));
    compareReaders(binaryOf(QJsonDocument(QJsonArray())));
    const QByteArray array = binaryOf(QJsonDocument(QJsonArray{1}));
    QVERIFY(BinaryJsonView::check(array));
    // An array root counts as loaded, with nothing in it; only bytes that give no document are an
    // error.
    QVERIFY(Catalogue::fromBinary(array).isLoaded());
}

// QJsonDocument keeps the last of equal keys; bytes that list a key twice read the same.
void TestBinaryCatalogue::equalKeysReadTheLast()
{
    // "aaaaaaa" and "version" have the same length: renaming the first key makes two "version".
    const QJsonDocument document(QJsonObject{{"aaaaaaa", "first"}, {"version", "second"}});
    QByteArray binary = binaryOf(document);
    const int at = binary.indexOf("aaaaaaa");
    // Found, and not at the very start, where the document's header lies.
    QVERIFY(at > 0);
    // Seven bytes replace seven, so every offset and length in the document stays right. "aaaaaaa"
    // sorts before "version", so the renamed key comes first and the keys remain in sorted order,
    // now with two equal ones side by side.
    binary.replace(at, 7, "version");
    // Without this, a refusal by both readers could pass for agreement on the last key.
    QVERIFY(!catalogueFromBinary(binary).isNull());
    QVERIFY(BinaryJsonView::check(binary));
    compareReaders(binary);
    QCOMPARE(Catalogue::fromBinary(binary).version(), QStringLiteral("second"));
}

// Every byte of a small catalogue set to values that matter to the checks: offsets and lengths
// that point elsewhere, out of the document, or wrap around.
void TestBinaryCatalogue::everyByteChanged()
{
    // Kept small because each byte is tried with up to 13 values, and both readers run each time.
    // It still has Latin-1 and UTF-16 text, an int size and, with 3.5, a number that needs a
    // double.
    const QJsonObject entry{{"targetpath", "a"}, {"sha256", "h"}, {"size", 7}, {"time_m", "2026-07-01T12:00:00"},
                            {"deltas", QJsonArray{QJsonObject{{"from", "f"}, {"size", 3.5}}}}};
    const QByteArray binary = binaryOf(QJsonDocument(
        QJsonObject{{"version", "1"}, {"data", QJsonArray{QJsonObject{{"name", "ü€"}, {"data", QJsonArray{entry}}}}}}));
    // Counts two separate outcomes: documents QJsonDocument refuses and documents the direct check
    // accepts.
    int refused = 0;
    int readFromTheBytes = 0;
    for (int at = 0; at < binary.size(); ++at) {
        for (const int value : {0x00, 0x01, 0x03, 0x04, 0x07, 0x08, 0x0c, 0x10, 0x20, 0x7f, 0x80, 0xfe, 0xff}) {
            QByteArray changed = binary;
            // Setting a byte to the value it already has would only test the unchanged document
            // again.
            if (uchar(changed.at(at)) == value)
                continue;
            changed[at] = char(value);
            compareReaders(changed);
            // compareReaders cannot end this function by itself. Stopping here keeps the warning
            // with the position next to the first failure.
            if (QTest::currentTestFailed()) {
                qWarning("byte %d set to %d", at, value);
                return;
            }
            refused += catalogueFromBinary(changed).isNull() ? 1 : 0;
            readFromTheBytes += BinaryJsonView::check(changed) ? 1 : 0;
        }
    }
    // Words set whole, so that sums of offsets and lengths wrap around.
    for (int at = 0; at + 4 <= binary.size(); at += 4) {
        // In 32 bits 0xfffffffc + 4 is 0 and 0xfffffff0 + 16 is 0, so a bound checked after adding
        // would seem to hold. The last value moves the word's own content on by 4, which as an
        // offset points one word too far.
        for (const quint32 value : {0x7fffffffu, 0xfffffff0u, 0xfffffffcu, 0x80000000u, wordAt(binary, at) + 4}) {
            QByteArray changed = binary;
            setWord(&changed, at, value);
            compareReaders(changed);
            if (QTest::currentTestFailed()) {
                qWarning("word at %d set to %u", at, value);
                return;
            }
        }
    }
    // Both counts must be above zero; otherwise the loops might have compared nothing but
    // refusals, or nothing but good documents.
    QVERIFY(refused > 0);
    QVERIFY(readFromTheBytes > 0);
}

void TestBinaryCatalogue::cutOffAndLonger()
{
    const QByteArray binary = binaryOf(typicalDocument());
    // Lengths below 32 are tried one by one, because size / 16 is at most 1 there. After that the
    // steps grow: from 1600 the next length is 1700. The short cuts, which fall into the header
    // and the first structures, are thus covered most closely.
    for (int size = 0; size < binary.size(); size += qMax(1, size / 16))
        compareReaders(binary.left(size));
    compareReaders(binary + QByteArray(64, '\0'));
    compareReaders(damagedCatalogueBinary());
    compareReaders(QByteArray());
}

QTEST_GUILESS_MAIN(TestBinaryCatalogue)
#include "tst_binarycatalogue.moc"
