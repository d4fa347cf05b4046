#include "app/editionlist.h"
#include "core/oskeys.h"
#include "cataloguefixture.h"
#include "modalscript.h"
#include "windowfixture.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QTextBrowser>
#include <QtTest>

// The component list as the window builds it from an offline archive's catalogue.
class TestComponentList : public QObject
{
    Q_OBJECT
public slots:
    // Stands in for the system browser while a case runs.
    void openInBrowser(const QUrl& url) { opened << url.toString(); }

private slots:
    void sizeText_data();
    void sizeText();
    void checkStates_data();
    void checkStates();
    void otherOsKeepsIndex();
    void elsterWithCertificateFlag_data();
    void elsterWithCertificateFlag();
    void betaBox_data();
    void betaBox();
    void bitBox_data();
    void bitBox();
    void noticesFollowOs();
    void noticeLinks_data();
    void noticeLinks();
    void malformedCatalogues_data();
    void malformedCatalogues();
    void editionList_data();
    void editionList();
    void addEditionOutOfRange();

private:
    std::unique_ptr<MainWindow> windowFor(const QJsonArray& components, const QString& record = QString(),
                                          const QStringList& options = {}, const QJsonArray& notices = {});
    static QCheckBox* boxOf(MainWindow& window, int index);
    WindowFixture* fixture = nullptr;
    std::unique_ptr<WindowFixture> holder;
    UpdatePolicy policy; // the next window's
    QStringList opened;
};

std::unique_ptr<MainWindow> TestComponentList::windowFor(const QJsonArray& components, const QString& record,
                                                         const QStringList& options, const QJsonArray& notices)
{
    holder = std::make_unique<WindowFixture>();
    holder->policy = policy;
    const QString archive = holder->root.filePath("update.dat");
    if (!fixture::writeArchive(archive, 2031, fixture::catalogue(components, notices)))
        return nullptr;
    if (!record.isEmpty())
        writeFile(holder->installFolder() + "versioninfo.dat", record.toUtf8());
    ModalScript script;
    auto window = holder->open(QStringList{"--offline", archive} + options);
    if (!script.seen().isEmpty())
        qWarning() << "unexpected boxes" << script.titles();
    return window;
}

// The map runs from check box to component index, so finding a box by index means searching the
// values. Null means that the component has no box, which otherOsKeepsIndex relies on.
QCheckBox* TestComponentList::boxOf(MainWindow& window, int index)
{
    const auto& map = window.controls().componentBoxMap;
    for (auto it = map.begin(); it != map.end(); ++it)
        if (it.value() == index)
            return it.key();
    return nullptr;
}

// The unit changes only above 1000000 bytes: exactly 1000000 is still 1000 kB, while 1000001 is
// divided by 1000000 to 1.000001 and printed as 1 MB. 999999 keeps all six digits as 999.999 kB.
void TestComponentList::sizeText_data()
{
    QTest::addColumn<double>("size");
    QTest::addColumn<QString>("text");
    QTest::newRow("2.5 MB") << 2500000.0 << "A: Version: 1.0 Datei(en): 0 Größe (MB): 2.5";
    QTest::newRow("999.999 kB") << 999999.0 << "A: Version: 1.0 Datei(en): 0 Größe (kB): 999.999";
    QTest::newRow("1000 kB") << 1000000.0 << "A: Version: 1.0 Datei(en): 0 Größe (kB): 1000";
    QTest::newRow("1 MB") << 1000001.0 << "A: Version: 1.0 Datei(en): 0 Größe (MB): 1";
    QTest::newRow("zero") << 0.0 << "A: Version: 1.0 Datei(en): 0 Größe (kB): 0";
}

void TestComponentList::sizeText()
{
    QFETCH(double, size);
    auto window = windowFor(QJsonArray{fixture::component("A", {{"size", size}})});
    QVERIFY(window);
    QCheckBox* box = boxOf(*window, 0);
    QVERIFY(box);
    // QTEST fetches the expected value from the named column itself, so that column needs no
    // QFETCH.
    QTEST(box->text(), "text");
}

// The type outranks "active": an EXEC component is checked despite "0", and an updater is
// unchecked although nothing switched it off. For other components only the text "0" unchecks the
// box, so even "no" leaves it checked.
void TestComponentList::checkStates_data()
{
    QTest::addColumn<QJsonObject>("extra");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("default") << QJsonObject{} << true << true << false;
    QTest::newRow("inactive and disabled") << QJsonObject{{"active", "0"}, {"disable", "1"}} << false << false << false;
    QTest::newRow("active text other than 0") << QJsonObject{{"active", "no"}} << true << true << false;
    QTest::newRow("exec: checked, hidden") << QJsonObject{{"type", "EXEC"}, {"active", "0"}} << true << true << true;
    QTest::newRow("updater: unchecked, hidden") << QJsonObject{{"type", "updater"}, {"info", "Neu"}} << false << true << true;
}

void TestComponentList::checkStates()
{
    QFETCH(QJsonObject, extra);
    auto window = windowFor(QJsonArray{fixture::component("A", extra)});
    QVERIFY(window);
    QCheckBox* box = boxOf(*window, 0);
    QVERIFY(box);
    QTEST(box->isChecked(), "checked");
    QTEST(box->isEnabled(), "enabled");
    // Tests the box's own hidden flag and not its visibility, since a box in a window that is not
    // on screen is invisible without being hidden.
    QTEST(box->isHidden(), "hidden");
    const QList<QTextBrowser*> notices = window->findChildren<QTextBrowser*>();
    // The updater row has both a hidden box and an "info" text, so this also shows that hiding the
    // box does not suppress the component's notice.
    QCOMPARE(notices.size(), extra.contains("info") ? 1 : 0);
}

// The index stored with a box is the component's position in the catalogue, not its position among
// the boxes. A is left out for its system, yet B keeps index 1 although its box is the only one.
void TestComponentList::otherOsKeepsIndex()
{
    // A Windows version other than the running one (Wine reports Windows 7).
    const QString otherOs = runningWindowsVersion() == WindowsVersion::Windows7 ? "windows_xp" : "windows_7";
    auto window = windowFor(QJsonArray{fixture::component("A", {{"os", otherOs}}),
                                       fixture::component("B", {{"os", "windows"}})});
    QVERIFY(window);
    QCOMPARE(window->controls().componentBoxMap.size(), 1);
    QVERIFY(!boxOf(*window, 0));
    QVERIFY(boxOf(*window, 1));
    QVERIFY(boxOf(*window, 1)->text().startsWith("B:"));
}

// The rows with a record differ only in its third line, the certificate flag. With 1 the component
// whose "cert" is true is checked, with 0 the other one, even though its "active" is "0". Without
// a record "active" decides, which leaves E1 checked by default and E2 unchecked.
void TestComponentList::elsterWithCertificateFlag_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("firstChecked");
    QTest::addColumn<bool>("secondChecked");
    QTest::newRow("flag 1") << "2031\r\n3\r\n1\r\n0" << true << false;
    QTest::newRow("flag 0") << "2031\r\n3\r\n0\r\n0" << false << true;
    QTest::newRow("no record: active values") << QString() << true << false;
}

void TestComponentList::elsterWithCertificateFlag()
{
    QFETCH(QString, record);
    auto window = windowFor(QJsonArray{fixture::component("E1", {{"type", "elster"}, {"cert", true}}),
                                       fixture::component("E2", {{"type", "Elster"}, {"cert", false}, {"active", "0"}})},
                            record);
    QVERIFY(window);
    QTEST(boxOf(*window, 0)->isChecked(), "firstChecked");
    QTEST(boxOf(*window, 1)->isChecked(), "secondChecked");
}

void TestComponentList::betaBox_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("allowBeta"); // the policy: -1 not set
    QTest::newRow("no record") << QString() << false << true << -1;
    QTest::newRow("beta 0") << "2031\r\n3\r\n1\r\n0" << false << true << -1;
    QTest::newRow("beta 1 locked") << "2031\r\n3\r\n1\r\n1" << true << false << -1;
    QTest::newRow("beta 2") << "2031\r\n3\r\n1\r\n2" << true << true << -1;
    QTest::newRow("beta 2, allowed by policy") << "2031\r\n3\r\n1\r\n2" << true << true << 1;
    QTest::newRow("beta 2, not allowed by policy") << "2031\r\n3\r\n1\r\n2" << false << false << 0;
    QTest::newRow("beta 1 locked, not allowed by policy") << "2031\r\n3\r\n1\r\n1" << false << false << 0;
}

void TestComponentList::betaBox()
{
    QFETCH(QString, record);
    QFETCH(int, allowBeta);
    if (allowBeta >= 0)
        policy.betaAllowed = allowBeta == 1;
    auto window = windowFor(QJsonArray{fixture::component("A", {{"beta", true}})}, record);
    policy = UpdatePolicy();
    QVERIFY(window);
    QCheckBox* beta = window->controls().betaCheckBox;
    QVERIFY(beta);
    QCOMPARE(beta->text(), QStringLiteral("Beta-Version"));
    QTEST(beta->isChecked(), "checked");
    QTEST(beta->isEnabled(), "enabled");

    auto plain = windowFor(QJsonArray{fixture::component("A")});
    QVERIFY(!plain->controls().betaCheckBox);
}

// Each entry of "bits" becomes one component. If all are of one kind, the box is locked to that
// kind and --bit 64 cannot change it. Only a mixture leaves it enabled, and then --bit sets the
// initial state.
void TestComponentList::bitBox_data()
{
    QTest::addColumn<QList<bool>>("bits");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("only 32-bit") << QList<bool>{false} << QStringList{"--bit", "64"} << false << false;
    QTest::newRow("only 64-bit") << QList<bool>{true, true} << QStringList{} << true << false;
    QTest::newRow("both, --bit 64") << QList<bool>{true, false} << QStringList{"--bit", "64"} << true << true;
    QTest::newRow("both, no --bit") << QList<bool>{true, false} << QStringList{} << false << true;
}

void TestComponentList::bitBox()
{
    QFETCH(QList<bool>, bits);
    QFETCH(QStringList, options);
    QJsonArray components;
    for (bool bit : bits)
        components.append(fixture::component("A", {{"bit64", bit}}));
    auto window = windowFor(components, QString(), options);
    QVERIFY(window);
    QCheckBox* box = window->controls().bit64CheckBox;
    QCOMPARE(box->text(), QStringLiteral("64Bit"));
    QTEST(box->isChecked(), "checked");
    QTEST(box->isEnabled(), "enabled");
}

namespace {
// Every scheme a link might name goes to the receiver's openInBrowser while this lives.
struct BrowserStandIn {
    // Shared by constructor and destructor, so that each handler that was set is also removed. A
    // new scheme in noticeLinks_data belongs here too, or its link could reach the real system
    // handler.
    const QStringList schemes{"https", "http", "file", "javascript", "mailto"};
    // Qt calls the handler by its name, so openInBrowser has to remain a slot that takes a QUrl;
    // renaming it would not be noticed at compile time.
    explicit BrowserStandIn(QObject* receiver)
    {
        for (const QString& scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, receiver, "openInBrowser");
    }
    // URL handlers apply to the whole process, so they must not outlast the case that installed
    // them.
    ~BrowserStandIn()
    {
        for (const QString& scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    }
};
}

// Relative links are resolved against the help site, with query and fragment kept; two steps
// upwards from its root simply end at the root. Only links that are https, or become so by this
// resolution, may reach the browser. An empty list means the click must do nothing, which includes
// a link that names a host but no scheme.
void TestComponentList::noticeLinks_data()
{
    QTest::addColumn<bool>("inComponent"); // the component's own notice, else the main notice
    QTest::addColumn<QString>("href");
    QTest::addColumn<QStringList>("browserOpens");
    QTest::newRow("https") << false << "https://www.example.org/preise?j=1"
                           << QStringList{"https://www.example.org/preise?j=1"};
    QTest::newRow("relative") << false << "HTML/lizenz.htm"
                              << QStringList{"https://help.example.test/HTML/lizenz.htm"};
    QTest::newRow("relative, upwards") << true << "../../a/b.htm#teil"
                                       << QStringList{"https://help.example.test/a/b.htm#teil"};
    QTest::newRow("from the root") << true << "/HTML/x.htm?q=1"
                                   << QStringList{"https://help.example.test/HTML/x.htm?q=1"};
    QTest::newRow("file") << false << "file:///etc/passwd" << QStringList();
    QTest::newRow("javascript") << true << "javascript:alert(1)" << QStringList();
    QTest::newRow("http") << false << "http://www.example.org/" << QStringList();
    QTest::newRow("host without a scheme") << false << "//www.example.org/x" << QStringList();
    QTest::newRow("mailto") << true << "mailto:hilfe@example.org" << QStringList();
}

void TestComponentList::noticeLinks()
{
    QFETCH(bool, inComponent);
    QFETCH(QString, href);
    QFETCH(QStringList, browserOpens);
    // Escaping keeps characters such as & or quotes in the link from breaking the attribute. The
    // view decodes them again, so anchorAt can be compared with the plain href below.
    const QString html = QStringLiteral("Mehr dazu <a href=\"%1\">hier lesen</a>.").arg(href.toHtmlEscaped());
    // The notice goes either to the component or to the main notices, never to both, so exactly
    // one text view is expected.
    const QJsonArray notices = inComponent ? QJsonArray() : QJsonArray{QJsonObject{{"os", ""}, {"info", html}}};
    const QJsonObject extra = inComponent ? QJsonObject{{"info", html}} : QJsonObject();
    auto window = windowFor(QJsonArray{fixture::component("A", extra)}, QString(), {}, notices);
    QVERIFY(window);
    const QList<QTextBrowser*> views = window->findChildren<QTextBrowser*>();
    QCOMPARE(views.size(), 1);
    QTextBrowser* view = views.first();
    window->resize(700, 500);
    window->show();
    // The click position is computed from the laid-out text, so the window needs its final size on
    // screen first.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QString textBefore = view->toPlainText();

    opened.clear();
    const BrowserStandIn browser(this);
    // Finds a word inside the link text and drops the selection to its start. The cursor rectangle
    // then marks the edge before the first letter, and two pixels to the right lie on the letter
    // itself.
    QTextCursor cursor = view->document()->find(QStringLiteral("lesen"));
    QVERIFY(!cursor.isNull());
    cursor.setPosition(cursor.selectionStart());
    const QPoint onLink = view->cursorRect(cursor).center() + QPoint(2, 0);
    // Proves that the point hits the link. Without this a click beside it would let the rows that
    // expect no opened link pass for the wrong reason.
    QCOMPARE(view->anchorAt(onLink), href);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, onLink);

    QCOMPARE(opened, browserOpens);
    // A QTextBrowser follows links itself by default, loading the target as its new source. An
    // empty source and unchanged text show that the notice stayed in place.
    QCOMPARE(view->source(), QUrl());
    QCOMPARE(view->toPlainText(), textBefore);
}

// An empty "os" makes a notice appear on every system, while a named one has to match the system
// given with --os. So windows_10 shows both notices and windows_7 only the general one.
void TestComponentList::noticesFollowOs()
{
    const QJsonArray notices{QJsonObject{{"os", "windows_10"}, {"info", "<b>Nur 10</b>"}},
                             QJsonObject{{"os", ""}, {"info", "Für alle"}}};
    auto window = windowFor(QJsonArray{}, QString(), {"--os", "windows_10"}, notices);
    QCOMPARE(window->findChildren<QTextBrowser*>().size(), 2);
    auto other = windowFor(QJsonArray{}, QString(), {"--os", "windows_7"}, notices);
    const QList<QTextBrowser*> shown = other->findChildren<QTextBrowser*>();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.first()->toPlainText(), QStringLiteral("Für alle"));
    QVERIFY(other->findChild<QLabel*>() != nullptr);
}

// Wrong types must not stop the window from opening. If "data" is no array there are no boxes, but
// each element of an array gets one, even a bare number or string, hence 2 for the second row.
void TestComponentList::malformedCatalogues_data()
{
    QTest::addColumn<QJsonObject>("root");
    QTest::addColumn<int>("boxes");
    QTest::newRow("data not an array") << QJsonObject{{"data", "x"}, {"main_info", 5}} << 0;
    QTest::newRow("component not an object") << QJsonObject{{"data", QJsonArray{1, "a"}}} << 2;
    QTest::newRow("wrong value types") << QJsonObject{{"data", QJsonArray{QJsonObject{{"name", 3}, {"size", "big"},
                                             {"active", false}, {"data", 7}}}}} << 1;
    QTest::newRow("only a version") << QJsonObject{{"version", "x"}} << 0;
}

// Writes the archive itself instead of calling windowFor, because here the root object is what is
// malformed. No message box may appear, and the search button and edition selector must still be
// created.
void TestComponentList::malformedCatalogues()
{
    QFETCH(QJsonObject, root);
    holder = std::make_unique<WindowFixture>();
    const QString archive = holder->root.filePath("update.dat");
    QVERIFY(fixture::writeArchive(archive, 2031, QJsonDocument(root)));
    ModalScript script;
    auto window = holder->open({"--offline", archive});
    QCOMPARE(script.texts(), QStringList{});
    QTEST(window->controls().componentBoxMap.size(), "boxes");
    QVERIFY(window->controls().searchButton);
    QVERIFY(window->controls().editionSelector);
}

// A known edition limits the list to its own kind: even numbers for portable, odd for installed.
// An unknown one lists the odd numbers, then the even ones. "current" is the position of the
// preselected number, so 4 in {2, 4, 6} gives 1. Preselected 0 leaves nothing selected, and when
// the edition counts as known the list is empty as well.
void TestComponentList::editionList_data()
{
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("preselected");
    QTest::addColumn<QList<int>>("entries");
    QTest::addColumn<int>("current");
    QTest::addColumn<QString>("firstText");
    QTest::newRow("known portable") << true << 4 << QList<int>{2, 4, 6} << 1 << "Corvex Portabel";
    QTest::newRow("known installed") << true << 5 << QList<int>{1, 3, 5} << 2 << "Corvex";
    QTest::newRow("unknown") << false << 3 << QList<int>{1, 3, 5, 2, 4, 6} << 1 << "Corvex";
    QTest::newRow("known but 0") << true << 0 << QList<int>{} << -1 << "";
    QTest::newRow("unknown preselected 0") << false << 0 << QList<int>{1, 3, 5, 2, 4, 6} << -1 << "Corvex";
}

void TestComponentList::editionList()
{
    QFETCH(bool, known);
    QFETCH(int, preselected);
    QFETCH(QList<int>, entries);
    QComboBox list;
    fillEditionList(&list, known, preselected);
    QList<int> actual;
    for (int i = 0; i < list.count(); ++i)
        actual << list.itemData(i).toInt();
    QCOMPARE(actual, entries);
    // A combo box selects its first item by itself when it is filled, so the row expecting -1 with
    // six entries needs the selection to be cleared explicitly.
    QTEST(list.currentIndex(), "current");
    QTEST(list.itemText(0), "firstText");
}

// Valid editions run from 1 to 6. The numbers just outside, 0 and 7, add no entry, and a valid one
// carries its number as item data, which editionList reads back.
void TestComponentList::addEditionOutOfRange()
{
    QComboBox list;
    addEdition(&list, 0);
    addEdition(&list, 7);
    QCOMPARE(list.count(), 0);
    addEdition(&list, 3);
    QCOMPARE(list.itemText(0), QStringLiteral("Salbri"));
    QCOMPARE(list.itemData(0).toInt(), 3);
}

// The generated moc code has to be included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_MAIN(TestComponentList)
#include "tst_componentlist.moc"
