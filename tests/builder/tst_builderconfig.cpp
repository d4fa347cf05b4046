/*
 * Checks how a builder configuration is read from XML: which root attributes and groups come out,
 * how their values are normalised, and what is reported when a document is refused. The value
 * tests write a small document to a temporary folder through one helper, load it and compare the
 * getters with the expected columns. The failure tests write their own files and also look at the
 * log. For that, a message handler installed around each test collects debug lines in a list at
 * file level, which is emptied before each data row, so a count of one line refers to that row
 * alone.
 */
#include "builder/builderconfig.h"
#include "testsupport.h"

#include <QDomDocument>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Lives at file level because a Qt message handler is a plain function pointer and cannot reach
// members of the test object.
QStringList debugLines;

void captureDebug(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Other message types are dropped, so a warning neither reaches the console nor changes the
    // line counts checked below.
    if (type == QtDebugMsg)
        debugLines.append(message);
}

// Groups nested inside the root, the innermost with a source folder: depth elements in all.
QByteArray nestedGroups(int depth)
{
    QByteArray xml = "<updater_document trgdir='t'>";
    // The root and the innermost group account for two elements, so depth - 2 groups are opened
    // here. For a depth of 64 that is 1 + 62 + 1. The closing loop must use the same bounds or the
    // XML is malformed.
    for (int i = 1; i < depth - 1; ++i)
        xml += "<group>";
    xml += "<group srcdir='innen'/>";
    for (int i = 1; i < depth - 1; ++i)
        xml += "</group>";
    return xml + "</updater_document>";
}

// Three entities, each twenty of the one before: 6 kB that expand to 90 million characters.
QByteArray entityExpansion()
{
    // The sizes multiply: 112 characters for a, 2,240 for b, 44,800 for c, and 2,000 uses of c in
    // the attribute give 89,600,000. The file itself stays far below the size limit, so it is the
    // expansion that gets refused, not the byte count.
    QByteArray xml = "<!DOCTYPE updater_document [<!ENTITY a \"" + QByteArray(112, 'a') + "\">"
                     "<!ENTITY b \"" + QByteArray("&a;").repeated(20) + "\">"
                     "<!ENTITY c \"" + QByteArray("&b;").repeated(20) + "\">]>";
    return xml + "<updater_document trgdir='t' version=\"" + QByteArray("&c;").repeated(2000) + "\"/>";
}

} // namespace

class TestBuilderConfig : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs this before each test function and again before each data row. The list has to
    // be emptied here, or lines from an earlier row would break the checks for exactly one line.
    void init()
    {
        debugLines.clear();
        // The builder's traces are off unless enabled, as kv_update_builder --verbose does.
        QLoggingCategory::setFilterRules(QStringLiteral("kv.builder.debug=true"));
        qInstallMessageHandler(captureDebug);
    }
    // Runs after failed tests too; the null pointer puts Qt's default handler back.
    void cleanup() { qInstallMessageHandler(nullptr); }

    void rootAttributes_data();
    void rootAttributes();
    void groupValues_data();
    void groupValues();
    void attributeListLookup();
    void collectsNestedElementsInDocumentOrder();
    void configurationWithoutGroupsOrRoot();
    void loadFailures_data();
    void loadFailures();
    void boundedDocuments_data();
    void boundedDocuments();

private:
    // Returns false both when the file cannot be written and when the configuration refuses it.
    // Each call overwrites the same file, so a configuration must be inspected before the next
    // document is loaded into it.
    bool load(const QByteArray& xml, CBuilderConfig* config);
    // Shared by all tests and rows, so files from one row are still there in the next; the folder
    // is removed with the test object.
    QTemporaryDir dir;
};

bool TestBuilderConfig::load(const QByteArray& xml, CBuilderConfig* config)
{
    const QString path = dir.filePath(QStringLiteral("builder.xml"));
    if (!writeFile(path, xml))
        return false;
    return config->load(path);
}

void TestBuilderConfig::rootAttributes_data()
{
    QTest::addColumn<QByteArray>("attributes");
    QTest::addColumn<QString>("trgdir");
    QTest::addColumn<QString>("trgfile");
    QTest::addColumn<int>("year");
    QTest::addColumn<QString>("version");

    QTest::newRow("plain") << QByteArray(R"(trgdir="/srv/out" trgfile="/srv/a.dat" year="2027" version="27.1")")
                           << "/srv/out/" << "/srv/a.dat" << 2027 << "27.1";
    // Each attribute has its own treatment: trgdir is trimmed, gets forward slashes and a closing
    // slash; trgfile is only trimmed and keeps its backslash; year is trimmed before it is
    // converted; version stays as written.
    QTest::newRow("white space and backslashes")
        << QByteArray(R"(trgdir="  C:\release\out  " trgfile=" D:\x.dat " year=" 2026 " version=" v ")")
        << "C:/release/out/" << "D:\\x.dat" << 2026 << " v ";
    // The two leading backslashes of a network path survive while the later ones become slashes.
    // The trailing one is converted too, and no second slash is added.
    QTest::newRow("network path") << QByteArray(R"(trgdir="\\server\share\upd\")")
                                  << "\\\\server/share/upd/" << "" << 0 << "";
    // A number followed by letters counts as no year at all: the result is 0, not 2027.
    QTest::newRow("year with letters") << QByteArray(R"(trgdir="out" year="2027a")") << "out/" << "" << 0 << "";
    QTest::newRow("nothing given") << QByteArray() << "" << "" << 0 << "";
    // A value that is blank after trimming must stay empty. Adding the closing slash anyway would
    // turn it into "/", the file system root.
    QTest::newRow("blank trgdir") << QByteArray(R"(trgdir="   ")") << "" << "" << 0 << "";
}

void TestBuilderConfig::rootAttributes()
{
    QFETCH(QByteArray, attributes);
    CBuilderConfig config;
    QVERIFY(load("<updater_document " + attributes + "/>", &config));
    QTEST(config.targetFolder(), "trgdir");
    QTEST(config.archivePath(), "trgfile");
    QTEST(config.year(), "year");
    QTEST(config.version(), "version");
}

void TestBuilderConfig::groupValues_data()
{
    QTest::addColumn<QByteArray>("group");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");

    QTest::newRow("exec subtype") << QByteArray(R"(<group type="exec" subtype="3" srcdir="s"/>)")
                                  << "subtype" << QJsonValue(3);
    // The type is compared case-sensitively. Groups that are not "exec" get subtype -1 whatever
    // the attribute says, whereas an "exec" group with an unreadable number gets 0, as the "exec
    // bad subtype" row shows.
    QTest::newRow("Exec is not exec") << QByteArray(R"(<group type="Exec" subtype="3" srcdir="s"/>)")
                                      << "subtype" << QJsonValue(-1);
    QTest::newRow("other type") << QByteArray(R"(<group type="elster" subtype="3" srcdir="s"/>)")
                                << "subtype" << QJsonValue(-1);
    QTest::newRow("exec bad subtype") << QByteArray(R"(<group type="exec" subtype="x3" srcdir="s"/>)")
                                      << "subtype" << QJsonValue(0);
    // cert is on by default and only "0" among these rows turns it off; bit64 and beta work the
    // other way round and need exactly "1", so "ja" or "true" leaves them off.
    QTest::newRow("cert absent") << QByteArray(R"(<group srcdir="s"/>)") << "cert" << QJsonValue(true);
    QTest::newRow("cert empty") << QByteArray(R"(<group cert="" srcdir="s"/>)") << "cert" << QJsonValue(true);
    QTest::newRow("cert no") << QByteArray(R"(<group cert="nein" srcdir="s"/>)") << "cert" << QJsonValue(true);
    QTest::newRow("cert 0") << QByteArray(R"(<group cert="0" srcdir="s"/>)") << "cert" << QJsonValue(false);
    QTest::newRow("bit64 1") << QByteArray(R"(<group bit64="1" srcdir="s"/>)") << "bit64" << QJsonValue(true);
    QTest::newRow("bit64 ja") << QByteArray(R"(<group bit64="ja" srcdir="s"/>)") << "bit64" << QJsonValue(false);
    QTest::newRow("bit64 absent") << QByteArray(R"(<group srcdir="s"/>)") << "bit64" << QJsonValue(false);
    QTest::newRow("beta 1") << QByteArray(R"(<group beta="1" srcdir="s"/>)") << "beta" << QJsonValue(true);
    QTest::newRow("beta true") << QByteArray(R"(<group beta="true" srcdir="s"/>)") << "beta" << QJsonValue(false);
    QTest::newRow("active as written") << QByteArray(R"(<group active=" 0" srcdir="s"/>)")
                                       << "active" << QJsonValue(" 0");
    // An absent attribute still yields an empty string under its key, in contrast to info, which
    // is left undefined when there is no such child.
    QTest::newRow("disable absent") << QByteArray(R"(<group srcdir="s"/>)") << "disable" << QJsonValue("");
    QTest::newRow("name untrimmed") << QByteArray(R"(<group name=" Kontovia " srcdir="s"/>)")
                                    << "name" << QJsonValue(" Kontovia ");
    // The first direct info child wins. The deeper one comes earlier in the document, so a
    // recursive search would return "deep" instead. Text inside nested markup is included.
    QTest::newRow("info child") << QByteArray(R"(<group srcdir="s"><x><info>deep</info></x><info>Hinweis <b>fett</b></info><info>2</info></group>)")
                                << "info" << QJsonValue("Hinweis fett");
    QTest::newRow("no info child") << QByteArray(R"(<group srcdir="s"><x><info>deep</info></x></group>)")
                                   << "info" << QJsonValue(QJsonValue::Undefined);
}

void TestBuilderConfig::groupValues()
{
    QFETCH(QByteArray, group);
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    CBuilderConfig config;
    QVERIFY(load("<updater_document trgdir='t'>" + group + "</updater_document>", &config));
    // Guards the call to first() below, which needs a non-empty list.
    QCOMPARE(config.groups().size(), 1);
    QCOMPARE(config.groups().first().component.value(key), value);
}

void TestBuilderConfig::attributeListLookup()
{
    QDomDocument document;
    QVERIFY(document.setContent(QByteArray(R"(<g a="1" b=" 2 " c=""/>)")));
    CAttributeList list;
    list.read(document.documentElement());
    QCOMPARE(list.value(QStringLiteral("b")), QStringLiteral(" 2 "));
    // An empty and a null string compare equal in Qt, so value() cannot tell an empty attribute
    // from a missing one; contains() can.
    QVERIFY(list.contains(QStringLiteral("c")));
    QCOMPARE(list.value(QStringLiteral("c")), QString());
    QVERIFY(!list.contains(QStringLiteral("A")));
    QVERIFY(!list.contains(QStringLiteral("d")));

    // Reading another element empties the list first.
    QVERIFY(document.setContent(QByteArray(R"(<g d="4"/>)")));
    list.read(document.documentElement());
    QVERIFY(!list.contains(QStringLiteral("a")));
    QCOMPARE(list.value(QStringLiteral("d")), QStringLiteral("4"));
}

void TestBuilderConfig::collectsNestedElementsInDocumentOrder()
{
    CBuilderConfig config;
    // Covers a group inside a group, one without a source folder, and one inside a main_info
    // element. The one without a source is left out of the list, the other nested ones are not.
    QVERIFY(load(R"(<updater_document trgdir="t">
          <main_info os="win10">Erster <a href="x">Link</a> Text</main_info>
          <group name="A" srcdir="C:\rel\a">
            <group name="B" srcdir="b"/>
          </group>
          <group name="ohne Quelle"/>
          <main_info>Zweiter<group name="C" srcdir=" c "/></main_info>
        </updater_document>)", &config));
    QCOMPARE(config.mainInfos().size(), 2);
    QCOMPARE(config.mainInfos().at(0).value(QStringLiteral("os")).toString(), QStringLiteral("win10"));
    QCOMPARE(config.mainInfos().at(0).value(QStringLiteral("info")).toString(), QStringLiteral("Erster Link Text"));
    QCOMPARE(config.mainInfos().at(1).value(QStringLiteral("os")).toString(), QString());
    QCOMPARE(config.mainInfos().at(1).value(QStringLiteral("info")).toString(), QStringLiteral("Zweiter"));

    QStringList names;
    QStringList sources;
    for (const BuilderGroup& group : config.groups()) {
        names << group.component.value(QStringLiteral("name")).toString();
        sources << group.sourceFolder;
    }
    QCOMPARE(names, (QStringList{"A", "B", "C"}));
    // Unlike trgdir, srcdir keeps its surrounding blanks: " c " becomes " c /". Backslashes are
    // converted and the closing slash is added here as well.
    QCOMPARE(sources, (QStringList{"C:/rel/a/", "b/", " c /"}));
}

void TestBuilderConfig::configurationWithoutGroupsOrRoot()
{
    CBuilderConfig config;
    // The same object is loaded twice on purpose: the target folder "t" from this document must be
    // gone after the second load.
    QVERIFY(load("<updater_document trgdir='t'><main_info>x</main_info></updater_document>", &config));
    QVERIFY(config.groups().isEmpty());

    // Another top-level element: no root attributes, so no target; groups are still collected.
    QVERIFY(load("<other trgdir='t' year='5'><group srcdir='s'/></other>", &config));
    QCOMPARE(config.targetFolder(), QString());
    QCOMPARE(config.year(), 0);
    QCOMPARE(config.groups().size(), 1);
}

void TestBuilderConfig::loadFailures_data()
{
    QTest::addColumn<QByteArray>("content");   // empty: the file does not exist
    QTest::addColumn<QString>("message");
    QTest::newRow("missing") << QByteArray() << "\"Fehler beim Öffnen der Datei:\"";
    // The group is still open when the root's end tag arrives on the third line, which is the
    // position the test looks for.
    QTest::newRow("malformed") << QByteArray("<updater_document trgdir='t'>\n<group>\n</updater_document>")
                               << "\"Fehler beim Laden der XML-Datei:\"";
    QTest::newRow("not xml") << QByteArray("trgdir=t") << "\"Fehler beim Laden der XML-Datei:\"";
}

void TestBuilderConfig::loadFailures()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    const QString path = dir.filePath(QStringLiteral("failing.xml"));
    // Rows share one path, so a file left by another row would make the "missing" case find
    // something to open.
    QFile::remove(path);
    if (!content.isEmpty())
        QVERIFY(writeFile(path, content));
    CBuilderConfig config;
    QString errorText;
    QVERIFY(!config.load(path, &errorText));
    QCOMPARE(debugLines.size(), 1);
    QVERIFY2(debugLines.first().startsWith(message + " \"" + path + "\" \""), qPrintable(debugLines.first()));
    QVERIFY(errorText.contains(path));
    if (content.contains("<group>"))   // the parser's position: line 3
        QVERIFY2(debugLines.first().contains(QStringLiteral(" 3 ")), qPrintable(debugLines.first()));
}

void TestBuilderConfig::boundedDocuments_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");   // in the failure line; empty: the document loads
    QTest::addColumn<int>("line");         // where the reason was found; 0: no position
    // Before, the document tree overflowed the stack (SIGSEGV).
    QTest::newRow("50,000 deep") << nestedGroups(50000) << "Die Elemente sind tiefer als 64 Ebenen verschachtelt" << 1;
    // Together with the next row this pins the limit from both sides: 64 levels load, 65 do not.
    // The root counts as a level.
    QTest::newRow("65 deep") << nestedGroups(65) << "Die Elemente sind tiefer als 64 Ebenen verschachtelt" << 1;
    QTest::newRow("64 deep") << nestedGroups(64) << QString() << 0;
    // Before, a 200 MB attribute took 3 GB.
    const QByteArray head = "<updater_document trgdir='t' version='";
    const QByteArray tail = "'/>\n";
    // The filler is the limit minus head and tail, plus one, so the whole file, not just the
    // attribute, is a single byte over. The next row drops that extra byte and must load.
    QTest::newRow("one byte too large")
        << head + QByteArray(maxBuilderConfigurationSize - head.size() - tail.size() + 1, 'v') + tail
        << "Die Datei ist größer als 8388608 Bytes" << 0;
    QTest::newRow("as large as allowed")
        << head + QByteArray(maxBuilderConfigurationSize - head.size() - tail.size(), 'v') + tail << QString() << 0;
    // This reason is the wording of Qt's XML reader rather than the builder's own German text, so
    // a Qt release that changes it would fail this row.
    QTest::newRow("expanding entities") << entityExpansion()
                                        << "Entity expands to more characters than the entity expansion limit." << 1;
}

// Refused before the document tree is built, with the reason, in the line of every load failure.
void TestBuilderConfig::boundedDocuments()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QFETCH(int, line);
    const QString path = dir.filePath(QStringLiteral("hostile.xml"));
    QVERIFY(writeFile(path, content));
    CBuilderConfig config;
    QString errorText;
    const bool loaded = config.load(path, &errorText);
    if (reason.isEmpty()) {
        QVERIFY2(loaded, qPrintable(errorText));
        // Accepted documents must also be read completely: the nested one yields its single
        // innermost group, as the groups around it have no source folder.
        QCOMPARE(config.groups().size(), content.contains("srcdir") ? 1 : 0);
        return;
    }
    QVERIFY(!loaded);
    // The error text joins path and reason with colons, while the debug line puts each part in
    // quotes, hence the two separate comparisons.
    const QString expected = "Fehler beim Laden der XML-Datei: " + path + ": " + reason;
    QVERIFY2(errorText.startsWith(expected), qPrintable(errorText));
    if (line > 0)
        QVERIFY2(errorText.contains(QStringLiteral(" (%1:").arg(line)), qPrintable(errorText));
    QCOMPARE(debugLines.size(), 1);
    QVERIFY2(debugLines.first().startsWith("\"Fehler beim Laden der XML-Datei:\" \"" + path + "\" \"" + reason),
             qPrintable(debugLines.first()));
}

// Runs with a core application only, so no display is needed. The moc file has to be included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestBuilderConfig)
#include "tst_builderconfig.moc"
