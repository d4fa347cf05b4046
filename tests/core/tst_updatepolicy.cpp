/*
 * Holds the ADMX template and its ADML texts against the value names the updater reads, and checks
 * how raw values become an UpdatePolicy. The template's policies are reduced to TemplatePolicy
 * entries; sampleValue() gives each one a value, updatePolicyFromValues() turns it into a policy
 * and applies() looks for the effect, so those two helpers must agree on their literals. Other
 * tests pass in values or file text directly. The last ones call readUpdatePolicy() on a real file
 * or registry key, chosen by an environment variable that has to be set before the read.
 */
#include "core/updatepolicy.h"

#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

// One policy of the ADMX template: its value name and the value it writes when enabled.
struct TemplatePolicy {
    QString name;
    QString valueName;
    QString kind; // "flag", "decimal", "longDecimal" or "text"
};

// A file that cannot be opened gives a null document. Callers test for that or for an empty policy
// list, since a loop over no nodes would pass without checking a thing.
QDomDocument readXml(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QDomDocument document;
    document.setContent(&file, true);
    return document;
}

QString policyFolder()
{
    // KV_SOURCE_DIR has to be a string literal, because it is joined to the rest by literal
    // concatenation.
    return QStringLiteral(KV_SOURCE_DIR "/docs/policy");
}

// Lists the template's policies in document order. One without an <elements> child is a flag and
// carries valueName itself; otherwise the first child of <elements> supplies both the value name
// and, by its tag, the kind.
QList<TemplatePolicy> templatePolicies(const QDomDocument& admx)
{
    QList<TemplatePolicy> policies;
    const QDomNodeList nodes = admx.elementsByTagName(QStringLiteral("policy"));
    for (int i = 0; i < nodes.size(); ++i) {
        const QDomElement policy = nodes.at(i).toElement();
        TemplatePolicy entry;
        entry.name = policy.attribute(QStringLiteral("name"));
        entry.valueName = policy.attribute(QStringLiteral("valueName"));
        entry.kind = QStringLiteral("flag");
        const QDomElement elements = policy.firstChildElement(QStringLiteral("elements"));
        if (!elements.isNull()) {
            const QDomElement element = elements.firstChildElement();
            // Replaces the policy's own attribute: with <elements> present, the value name is
            // taken from the element. A <decimal valueName="DeferDays"> thus gives the entry
            // "DeferDays" with kind "decimal".
            entry.valueName = element.attribute(QStringLiteral("valueName"));
            entry.kind = element.tagName();
        }
        policies.append(entry);
    }
    return policies;
}

// A value of the kind the template writes, that the updater must take.
QVariant sampleValue(const TemplatePolicy& policy)
{
    // Flags are settled by kind, then single value names, then what is left of a kind. A new
    // number or text policy needs its own branch here, or it gets the release number or the server
    // list as its sample.
    if (policy.kind == QLatin1String("flag"))
        return 1;
    if (policy.valueName == QLatin1String("PinCatalogueYear"))
        return 2026;
    if (policy.valueName == QLatin1String("DeferDays"))
        return 14;
    if (policy.kind == QLatin1String("longDecimal"))
        return qulonglong(20270101000000ULL);
    if (policy.valueName == QLatin1String("Proxy"))
        return QStringLiteral("http://proxy.buero.local:3128");
    return QStringLiteral("update.buero.local;update.kontovia.de");
}

// Tells whether the sample for this value name reached its field. An optional that was never set
// compares unequal to true or to a number, so a value that was silently dropped gives false here.
bool applies(const UpdatePolicy& policy, const QString& valueName)
{
    if (valueName == QLatin1String("UpdatesDisabled"))
        return policy.updatesOff();
    if (valueName == QLatin1String("PinReleaseNumber"))
        return policy.maxRelease == 20270101000000ULL;
    if (valueName == QLatin1String("PinCatalogueYear"))
        return policy.maxCatalogueYear == 2026;
    if (valueName == QLatin1String("DeferDays"))
        return policy.deferDays == 14;
    if (valueName == QLatin1String("AllowBeta"))
        return policy.betaAllowed == true;
    if (valueName == QLatin1String("AllowEarlyRollout"))
        return policy.earlyRolloutAllowed == true;
    if (valueName == QLatin1String("UpdateServers"))
        return policy.servers == QStringList{QStringLiteral("update.buero.local"), QStringLiteral("update.kontovia.de")};
    if (valueName == QLatin1String("Proxy"))
        return policy.proxy == QLatin1String("http://proxy.buero.local:3128");
    if (valueName == QLatin1String("AllOrNothing"))
        return policy.allOrNothing == true;
    if (valueName == QLatin1String("KeepUndo"))
        return policy.keepUndo == true;
    // A name without a branch above counts as not applied. A policy added to the template
    // therefore fails the test until both sampleValue() and this function know it.
    return false;
}

QSet<QString> stringIds(const QDomDocument& adml, const char* tag)
{
    QSet<QString> ids;
    const QDomNodeList nodes = adml.elementsByTagName(QString::fromLatin1(tag));
    for (int i = 0; i < nodes.size(); ++i)
        ids.insert(nodes.at(i).toElement().attribute(QStringLiteral("id")));
    return ids;
}

// Every "$(string.X)" and "$(presentation.X)" the template refers to.
QSet<QString> references(const QString& admxText, const QString& table)
{
    QSet<QString> ids;
    // With table "string", the text "$(string.AllowBeta)" gives the id "AllowBeta". An id with
    // another character, such as a hyphen, does not match at all, because the closing bracket must
    // follow directly. Repeated references collapse in the set.
    const QRegularExpression pattern(QStringLiteral("\\$\\(%1\\.([A-Za-z0-9_]+)\\)").arg(table));
    auto it = pattern.globalMatch(admxText);
    while (it.hasNext())
        ids.insert(it.next().captured(1));
    return ids;
}

#ifndef Q_OS_WIN
// The QFile closes on return, so the bytes are written out before the caller changes modes or
// reads the policy.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
#else
// Runs the Windows reg tool and returns its exit code, 0 for success. A run that cannot start or
// takes longer than 60 seconds gives -1, so comparing with 0 covers that as well.
int reg(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("reg"), arguments);
    if (!process.waitForFinished(60000))
        return -1;
    return process.exitCode();
}
#endif

} // namespace

// Qt Test runs the slots in the order they are declared and pairs each _data slot with the test of
// the same name. The reading tests differ by platform: a policy file outside Windows, the registry
// on it.
class TestUpdatePolicy : public QObject
{
    Q_OBJECT

private slots:
    void templateNamesEveryValueTheUpdaterReads();
    void templateValuesAreTakenByTheUpdater();
    void templateStringsExistInBothLanguages_data();
    void templateStringsExistInBothLanguages();
    void values_data();
    void values();
    void fileText();
#ifndef Q_OS_WIN
    void fileIsReadWhereTrusted();
    void untrustedFileIsIgnored_data();
    void untrustedFileIsIgnored();
#else
    void registryMachineKeyOnly();
#endif
};

void TestUpdatePolicy::templateNamesEveryValueTheUpdaterReads()
{
    const QDomDocument admx = readXml(policyFolder() + QStringLiteral("/kontovia-update.admx"));
    QVERIFY(!admx.isNull());
    QStringList written;
    const QString key = updatePolicyLocation();
    const QDomNodeList nodes = admx.elementsByTagName(QStringLiteral("policy"));
    for (int i = 0; i < nodes.size(); ++i) {
        const QDomElement policy = nodes.at(i).toElement();
        // Class Machine makes Group Policy write below HKEY_LOCAL_MACHINE, the hive that the
        // location checked at the end names.
        QCOMPARE(policy.attribute(QStringLiteral("class")), QStringLiteral("Machine"));
        QCOMPARE(policy.attribute(QStringLiteral("key")), QStringLiteral("SOFTWARE\\Policies\\Kontovia\\Update"));
    }
    for (const TemplatePolicy& policy : templatePolicies(admx))
        written.append(policy.valueName);
    // Both sides are sorted because their order does not matter. They stay lists rather than sets,
    // so a value name that two policies of the template share shows up as a difference.
    written.sort();
    QStringList read = updatePolicyValueNames();
    read.sort();
    QCOMPARE(written, read);
#ifdef Q_OS_WIN
    QCOMPARE(key, QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Kontovia\\Update"));
#else
    QVERIFY(!key.isEmpty());
#endif
}

void TestUpdatePolicy::templateValuesAreTakenByTheUpdater()
{
    const QDomDocument admx = readXml(policyFolder() + QStringLiteral("/kontovia-update.admx"));
    const QList<TemplatePolicy> policies = templatePolicies(admx);
    QVERIFY(!policies.isEmpty());
    for (const TemplatePolicy& entry : policies) {
        // Each value is passed in alone, so a reported problem or a missing effect belongs to this
        // one entry.
        const UpdatePolicy policy = updatePolicyFromValues({{entry.valueName, sampleValue(entry)}}, QStringLiteral("test"));
        QVERIFY2(policy.problems.isEmpty(), qPrintable(policy.problems.join(QLatin1Char('\n'))));
        QVERIFY2(applies(policy, entry.valueName), qPrintable(entry.name));
        QCOMPARE(policy.source, QStringLiteral("test"));
    }
    // A flag the template disables is a policy in force too, only the other way.
    const UpdatePolicy off = updatePolicyFromValues({{QStringLiteral("AllowBeta"), 0}}, QStringLiteral("test"));
    // Compared with an optional holding false, since an unset optional would mean that no policy
    // was given, not that beta is forbidden.
    QCOMPARE(off.betaAllowed, std::optional<bool>(false));
    const UpdatePolicy noEarly = updatePolicyFromValues({{QStringLiteral("AllowEarlyRollout"), 0}}, QStringLiteral("test"));
    QCOMPARE(noEarly.earlyRolloutAllowed, std::optional<bool>(false));
    QVERIFY(!noEarly.isEmpty());
}

void TestUpdatePolicy::templateStringsExistInBothLanguages_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("German") << QStringLiteral("de-DE");
    QTest::newRow("English") << QStringLiteral("en-US");
}

void TestUpdatePolicy::templateStringsExistInBothLanguages()
{
    QFETCH(QString, language);
    QFile admxFile(policyFolder() + QStringLiteral("/kontovia-update.admx"));
    QVERIFY(admxFile.open(QIODevice::ReadOnly));
    const QString admxText = QString::fromUtf8(admxFile.readAll());
    const QDomDocument adml = readXml(policyFolder() + QLatin1Char('/') + language + QStringLiteral("/kontovia-update.adml"));
    QVERIFY(!adml.isNull());
    const QSet<QString> strings = stringIds(adml, "string");
    // This goes one way only: the language file may hold strings the template never mentions. The
    // presentations below have to match in both directions.
    for (const QString& id : references(admxText, QStringLiteral("string")))
        QVERIFY2(strings.contains(id), qPrintable(id));
    const QSet<QString> presentations = stringIds(adml, "presentation");
    QCOMPARE(presentations, references(admxText, QStringLiteral("presentation")));
    // Each box of a presentation belongs to an element of that policy.
    const QDomDocument admx = readXml(admxFile.fileName());
    QSet<QString> elementIds;
    for (const TemplatePolicy& policy : templatePolicies(admx)) {
        // Flags have no element and so need no box in a presentation.
        if (policy.kind != QLatin1String("flag"))
            elementIds.insert(policy.valueName);
    }
    QSet<QString> boxes;
    const QDomNodeList nodes = adml.elementsByTagName(QStringLiteral("presentation"));
    // Takes the first box of each presentation. Its refId is compared with value names, so the
    // template has to use an element's value name as its id too.
    for (int i = 0; i < nodes.size(); ++i)
        boxes.insert(nodes.at(i).firstChildElement().attribute(QStringLiteral("refId")));
    QCOMPARE(boxes, elementIds);
}

void TestUpdatePolicy::values_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("taken");
    // Names are matched without regard to case.
    QTest::newRow("flag in another case") << "updatesdisabled" << QVariant(1) << true;
    // Text is accepted for a number, and blanks around it are dropped, as happens with values read
    // from a file.
    QTest::newRow("flag as text") << "UpdatesDisabled" << QVariant(QStringLiteral(" 1 ")) << true;
    QTest::newRow("flag 2") << "UpdatesDisabled" << QVariant(2) << false;
    // This is 2 to the power of 64, one more than the largest quint64, so it must be refused
    // rather than wrap round to 0.
    QTest::newRow("release above 64 bits") << "PinReleaseNumber" << QVariant(QStringLiteral("18446744073709551616")) << false;
    QTest::newRow("release 0") << "PinReleaseNumber" << QVariant(0) << false;
    QTest::newRow("release negative") << "PinReleaseNumber" << QVariant(QStringLiteral("-5")) << false;
    // A two-digit year is refused, not read as 2026.
    QTest::newRow("year too small") << "PinCatalogueYear" << QVariant(26) << false;
    QTest::newRow("server with a path") << "UpdateServers" << QVariant(QStringLiteral("mirror/update")) << false;
    QTest::newRow("server with a scheme") << "UpdateServers" << QVariant(QStringLiteral("https://mirror")) << false;
    // Commas separate servers just as semicolons do, and a port may follow the host.
    QTest::newRow("servers, port, commas") << "UpdateServers" << QVariant(QStringLiteral("mirror:8443, update.kontovia.de")) << true;
    // Only blanks and a separator: no server is left, which is reported instead of passing as an
    // empty list.
    QTest::newRow("servers empty") << "UpdateServers" << QVariant(QStringLiteral(" ; ")) << false;
}

void TestUpdatePolicy::values()
{
    QFETCH(QString, name);
    QFETCH(QVariant, value);
    QFETCH(bool, taken);
    const UpdatePolicy policy = updatePolicyFromValues({{name, value}}, QStringLiteral("test"));
    // With a single value given, refusing it leaves the policy empty and adds a problem. isEmpty()
    // therefore must not count problems or the source.
    QCOMPARE(policy.isEmpty(), !taken);
    QCOMPARE(policy.problems.isEmpty(), taken);
    if (!taken) {
        // A value that cannot be read is named, and the policy still says where it was looked for.
        QVERIFY(policy.problems.first().startsWith(updatePolicyValueNames().filter(name, Qt::CaseInsensitive).first()));
        QCOMPARE(policy.source, QStringLiteral("test"));
    }
}

void TestUpdatePolicy::fileText()
{
    QStringList problems;
    const QMap<QString, QVariant> values = parseUpdatePolicyText(
        "# Buero\nPinCatalogueYear = 2026\n\nUpdateServers=mirror;update.kontovia.de\r\nkaputt\n", &problems);
    QCOMPARE(values.size(), 2);
    QCOMPARE(values.value(QStringLiteral("PinCatalogueYear")).toString(), QStringLiteral("2026"));
    QCOMPARE(values.value(QStringLiteral("UpdateServers")).toString(), QStringLiteral("mirror;update.kontovia.de"));
    QCOMPARE(problems.size(), 1);
    QVERIFY(problems.first().contains(QStringLiteral("5")));
}

#ifndef Q_OS_WIN
void TestUpdatePolicy::fileIsReadWhereTrusted()
{
#if !KV_TEST_KEYS_FROM_ENVIRONMENT
    QSKIP("the policy file is relocated for tests only in a build for tests");
#endif
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("update-policy.conf"));
    QVERIFY(writeFile(path, "UpdatesDisabled=1\nPinReleaseNumber=20261218101500\nAllowBeta=0\n"));
    // Sets the mode outright, so that neither group nor others can write to the folder; the next
    // test shows that a folder open to others gets the file refused.
    QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0755) == 0);
    qputenv("KV_POLICY_FILE", QFile::encodeName(path));
    const UpdatePolicy policy = readUpdatePolicy();
    QVERIFY2(policy.problems.isEmpty(), qPrintable(policy.problems.join(QLatin1Char('\n'))));
    QCOMPARE(policy.source, path);
    QVERIFY(policy.updatesOff());
    QCOMPARE(policy.maxRelease, std::optional<quint64>(20261218101500ULL));
    // The file says AllowBeta=0, which must arrive as false and not as unset.
    QCOMPARE(policy.betaAllowed, std::optional<bool>(false));
    // No file: no policy, and nothing to report.
    QVERIFY(QFile::remove(path));
    // KV_POLICY_FILE still names the removed file, so this is the case of a missing file: even the
    // source stays empty, unlike for a file that is refused.
    const UpdatePolicy none = readUpdatePolicy();
    QVERIFY(none.isEmpty());
    QVERIFY(none.problems.isEmpty());
    QVERIFY(none.source.isEmpty());
    qunsetenv("KV_POLICY_FILE");
}

void TestUpdatePolicy::untrustedFileIsIgnored_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("writable by the group") << "group-writable";
    QTest::newRow("folder writable by others") << "folder-writable";
    QTest::newRow("link to a trusted file") << "link";
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("folder") << "folder";
}

void TestUpdatePolicy::untrustedFileIsIgnored()
{
#if !KV_TEST_KEYS_FROM_ENVIRONMENT
    QSKIP("the policy file is relocated for tests only in a build for tests");
#endif
    QFETCH(QString, kind);
    QTemporaryDir folder;
    // Starts from a folder that would be accepted, so each row below spoils one thing and the
    // refusal can be put down to it.
    QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0755) == 0);
    const QString path = folder.filePath(QStringLiteral("update-policy.conf"));
    const QByteArray name = QFile::encodeName(path);
    const QByteArray text = "UpdatesDisabled=1\n";
    if (kind == QLatin1String("group-writable")) {
        QVERIFY(writeFile(path, text));
        // 0664 adds the group's write bit; the text itself is valid.
        QVERIFY(::chmod(name.constData(), 0664) == 0);
    } else if (kind == QLatin1String("folder-writable")) {
        QVERIFY(writeFile(path, text));
        QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0777) == 0);
    } else if (kind == QLatin1String("link")) {
        const QString target = folder.filePath(QStringLiteral("elsewhere.conf"));
        QVERIFY(writeFile(target, text));
        // The target would pass on its own in this folder, so what gets refused is the link.
        QVERIFY(QFile::link(target, path));
    } else if (kind == QLatin1String("fifo")) {
        // Nobody writes to this FIFO. A plain blocking open for reading would wait for a writer
        // and hang the test, so the reader has to avoid that.
        QVERIFY(::mkfifo(name.constData(), 0644) == 0);
    } else {
        QVERIFY(QDir().mkdir(path));
    }
    qputenv("KV_POLICY_FILE", name);
    const UpdatePolicy policy = readUpdatePolicy();
    // Cleared before the checks, because a failing check returns from the test at once and would
    // leave the variable set for what runs next.
    qunsetenv("KV_POLICY_FILE");
    // The text would turn updates off if it were read, so this shows that nothing was taken from
    // it.
    QVERIFY(!policy.updatesOff());
    QCOMPARE(policy.problems.size(), 1);
    QVERIFY2(policy.problems.first().contains(path), qPrintable(policy.problems.first()));
    // A refused file is still named as the source, so a report can say where the policy was looked
    // for.
    QCOMPARE(policy.source, path);
}
#else
void TestUpdatePolicy::registryMachineKeyOnly()
{
#if !KV_TEST_KEYS_FROM_ENVIRONMENT
    QSKIP("the policy key is moved for tests only in a build for tests");
#endif
    // A key of its own: the other suites run the programs in the same Wine prefix meanwhile.
    const QString machineKey = QStringLiteral("HKLM\\SOFTWARE\\Policies\\Kontovia\\UpdateTest");
    const QString userKey = QStringLiteral("HKCU\\SOFTWARE\\Policies\\Kontovia\\UpdateTest");
    // The same key as machineKey with the hive written out, the form in which the source is
    // expected back at the end.
    qputenv("KV_POLICY_KEY", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Kontovia\\UpdateTest");
    // A failing check returns early, so the variable is cleared by a guard and not by a last
    // statement.
    const auto restore = qScopeGuard([] { qunsetenv("KV_POLICY_KEY"); });
    // Removes what an interrupted run may have left. The result is ignored because the key need
    // not exist.
    reg({QStringLiteral("delete"), machineKey, QStringLiteral("/f")});
    QVERIFY(reg({QStringLiteral("add"), userKey, QStringLiteral("/v"), QStringLiteral("UpdatesDisabled"),
                 QStringLiteral("/t"), QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QStringLiteral("1"),
                 QStringLiteral("/f")}) == 0);
    // The user's own key is never a policy.
    QVERIFY(readUpdatePolicy().isEmpty());
    QVERIFY(reg({QStringLiteral("add"), machineKey, QStringLiteral("/v"), QStringLiteral("PinCatalogueYear"),
                 QStringLiteral("/t"), QStringLiteral("REG_DWORD"), QStringLiteral("/d"), QStringLiteral("2026"),
                 QStringLiteral("/f")}) == 0);
    // A REG_DWORD ends at 4294967295, so a release number such as 20261218101500 needs a
    // REG_QWORD.
    QVERIFY(reg({QStringLiteral("add"), machineKey, QStringLiteral("/v"), QStringLiteral("PinReleaseNumber"),
                 QStringLiteral("/t"), QStringLiteral("REG_QWORD"), QStringLiteral("/d"), QStringLiteral("20261218101500"),
                 QStringLiteral("/f")}) == 0);
    QVERIFY(reg({QStringLiteral("add"), machineKey, QStringLiteral("/v"), QStringLiteral("UpdateServers"),
                 QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"), QStringLiteral("mirror;update.kontovia.de"),
                 QStringLiteral("/f")}) == 0);
    const UpdatePolicy policy = readUpdatePolicy();
    // Both keys are deleted before the checks, so a failing one leaves nothing in the registry.
    reg({QStringLiteral("delete"), machineKey, QStringLiteral("/f")});
    reg({QStringLiteral("delete"), userKey, QStringLiteral("/f")});
    QVERIFY2(policy.problems.isEmpty(), qPrintable(policy.problems.join(QLatin1Char('\n'))));
    // The user's key still held UpdatesDisabled=1 during the read, so this also shows that the two
    // hives are not merged once the machine key exists.
    QVERIFY(!policy.updatesOff());
    QCOMPARE(policy.maxCatalogueYear, std::optional<int>(2026));
    QCOMPARE(policy.maxRelease, std::optional<quint64>(20261218101500ULL));
    QCOMPARE(policy.servers, (QStringList{QStringLiteral("mirror"), QStringLiteral("update.kontovia.de")}));
    QCOMPARE(policy.source, QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Kontovia\\UpdateTest"));
}
#endif

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestUpdatePolicy)
#include "tst_updatepolicy.moc"
