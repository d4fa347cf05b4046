#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The build system as CMake generates it for this project (same CMake, generator, compiler and
// Qt as this build), configured afresh in a temporary folder and read through CMake's file API.
// A file made by a custom command must have one producer: a rule that two targets carry runs twice
// in a parallel build, both runs writing the same file while a third program may already read it.
class TestBuildSystem : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyCustomCommandHasOneTarget();
    void catalogueHasOneProducer_data();
    void catalogueHasOneProducer();

private:
    struct Target {
        QString id;
        QString name;
        QStringList rules;        // the custom commands the target runs, as their .rule sources
        QStringList dependencies; // ids of the targets built before it
    };
    QTemporaryDir build;
    QList<Target> targets;

    static bool readJson(const QString& path, QJsonObject* object);
    const Target* targetNamed(const QString& name) const;
};

bool TestBuildSystem::readJson(const QString& path, QJsonObject* object)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    *object = document.object();
    return document.isObject();
}

const TestBuildSystem::Target* TestBuildSystem::targetNamed(const QString& name) const
{
    for (const Target& target : targets) {
        if (target.name == name)
            return &target;
    }
    return nullptr;
}

void TestBuildSystem::initTestCase()
{
    QVERIFY(build.isValid());
    // A query of this client, answered when the configuration below generates.
    QVERIFY(QDir().mkpath(build.filePath(".cmake/api/v1/query/client-kv_updater_2")));
    QFile query(build.filePath(".cmake/api/v1/query/client-kv_updater_2/codemodel-v2"));
    QVERIFY(query.open(QIODevice::WriteOnly));
    query.close();
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(QStringLiteral(KV_CMAKE_COMMAND),
                {"-S", KV_SOURCE_DIR, "-B", build.path(), "-G", KV_CMAKE_GENERATOR, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DCMAKE_CXX_COMPILER=" KV_CXX_COMPILER, "-DQt5_DIR=" KV_QT5_DIR});
    QVERIFY2(cmake.waitForFinished(300000), "cmake did not end");
    QVERIFY2(cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0, cmake.readAll().constData());

    const QString replyFolder = build.filePath(".cmake/api/v1/reply");
    const QStringList indexes = QDir(replyFolder).entryList({"index-*.json"}, QDir::Files, QDir::Name);
    QVERIFY2(!indexes.isEmpty(), qPrintable("no file API reply in " + replyFolder));
    QJsonObject index;
    QVERIFY(readJson(replyFolder + "/" + indexes.last(), &index));
    const QJsonObject codemodelReply =
        index["reply"].toObject()["client-kv_updater_2"].toObject()["codemodel-v2"].toObject();
    QJsonObject codemodel;
    QVERIFY2(readJson(replyFolder + "/" + codemodelReply["jsonFile"].toString(), &codemodel),
             "the file API reply holds no code model");
    const QJsonArray configurations = codemodel["configurations"].toArray();
    QCOMPARE(configurations.size(), 1);
    for (const QJsonValue& entry : configurations.first().toObject()["targets"].toArray()) {
        QJsonObject object;
        QVERIFY(readJson(replyFolder + "/" + entry.toObject()["jsonFile"].toString(), &object));
        Target target;
        target.id = object["id"].toString();
        target.name = object["name"].toString();
        for (const QJsonValue& source : object["sources"].toArray()) {
            const QString path = source.toObject()["path"].toString();
            if (path.endsWith(QLatin1String(".rule")))
                target.rules.append(path);
        }
        for (const QJsonValue& dependency : object["dependencies"].toArray())
            target.dependencies.append(dependency.toObject()["id"].toString());
        targets.append(target);
    }
    QVERIFY(targetNamed("kv_resources") != nullptr);
}

void TestBuildSystem::everyCustomCommandHasOneTarget()
{
    QHash<QString, QStringList> carriers;
    for (const Target& target : qAsConst(targets)) {
        for (const QString& rule : target.rules)
            carriers[rule].append(target.name);
    }
    QVERIFY(!carriers.isEmpty());
    QStringList shared;
    for (auto it = carriers.cbegin(); it != carriers.cend(); ++it) {
        if (it.value().size() > 1)
            shared.append(it.key() + " in " + it.value().join(", "));
    }
    QVERIFY2(shared.isEmpty(), qPrintable("custom commands run by more than one target:\n" + shared.join('\n')));
}

void TestBuildSystem::catalogueHasOneProducer_data()
{
    QTest::addColumn<QString>("catalogue");
    QTest::addColumn<QStringList>("consumers");
    QTest::newRow("Qt's texts") << "qtall_de.qm" << QStringList{"kv_resources", "kv_cli_resources"};
    QTest::newRow("the property editor's texts") << "qtpropeditor_de.qm" << QStringList{"kv_resources"};
}

// One target makes the catalogue, and every target that compiles it in waits for that one.
void TestBuildSystem::catalogueHasOneProducer()
{
    QFETCH(QString, catalogue);
    QFETCH(QStringList, consumers);
    const QString rule = "translations/" + catalogue + ".rule";
    QList<const Target*> producers;
    for (const Target& target : qAsConst(targets)) {
        if (std::any_of(target.rules.begin(), target.rules.end(), [&](const QString& path) { return path.endsWith(rule); }))
            producers.append(&target);
    }
    QStringList names;
    for (const Target* producer : qAsConst(producers))
        names.append(producer->name);
    QVERIFY2(producers.size() == 1, qPrintable(catalogue + " made by: " + names.join(", ")));
    for (const QString& name : qAsConst(consumers)) {
        const Target* consumer = targetNamed(name);
        QVERIFY2(consumer != nullptr, qPrintable(name));
        QVERIFY2(consumer != producers.first() && consumer->dependencies.contains(producers.first()->id),
                 qPrintable(name + " does not wait for " + producers.first()->name));
    }
}

QTEST_GUILESS_MAIN(TestBuildSystem)
#include "tst_buildsystem.moc"
