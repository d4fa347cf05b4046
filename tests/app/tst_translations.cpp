#include "cataloguefixture.h"
#include "modalscript.h"
#include "windowfixture.h"

#include <QtTest>

// The window installs the resource catalogues of the system's language. The suite is registered
// once per locale; KV_EXPECT_GERMAN says which one this run is.
class TestTranslations : public QObject
{
    Q_OBJECT
private slots:
    void catalogueOfSystemLanguage_data();
    void catalogueOfSystemLanguage();
};

void TestTranslations::catalogueOfSystemLanguage_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("german");
    QTest::newRow("toolkit texts (qtall)") << "QPlatformTheme" << "&Yes" << "&Ja";
    QTest::newRow("property editor (qtpropeditor)") << "QtPropertyEditor" << "Value" << "Wert";
}

void TestTranslations::catalogueOfSystemLanguage()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, german);
    const bool germanSystem = qgetenv("KV_EXPECT_GERMAN") == "1";
    QCOMPARE(QLocale::system().name(), germanSystem ? QStringLiteral("de_DE") : QStringLiteral("C"));
    const QByteArray c = context.toUtf8(), s = source.toUtf8();
    QCOMPARE(QCoreApplication::translate(c, s), source); // nothing installed before the window

    WindowFixture fixture;
    const QString archive = fixture.root.filePath("a.dat");
    QVERIFY(fixture::writeArchive(archive, 2031, fixture::catalogue(QJsonArray{fixture::component("A")})));
    ModalScript script;
    auto window = fixture.open({"--offline", archive});
    QCOMPARE(script.seen().size(), 0);
    QCOMPARE(QCoreApplication::translate(c, s), germanSystem ? german : source);
    window.reset();
    // The translators belong to the application; remove them so the next row starts afresh.
    for (QTranslator* translator : qApp->findChildren<QTranslator*>())
        delete translator;
}

QTEST_MAIN(TestTranslations)
#include "tst_translations.moc"
