// A builder configuration file (XML) as mode 1 loads it.
#include "builder/builderconfig.h"
#include "packages/cataloguemodel.h"
#include "fuzzsupport.h"

int fuzzOne(const uint8_t* data, size_t size)
{
    fuzz::setUp();
    // load() takes a path, not bytes, so the input goes through a scratch file first.
    const QString path = fuzz::writeScratch(QStringLiteral("builder.xml"), data, size);
    CBuilderConfig config;
    QString errorText;
    if (!config.load(path, &errorText)) {
        // Refusing a damaged file is a normal end of the run; only a refusal that leaves the error
        // text empty aborts.
        if (errorText.isEmpty())
            fuzz::fail("failed load without a reason");
        return 0;
    }
    // An empty folder passes, any other must end in a slash: "out/" is accepted, "out" aborts.
    if (!config.targetFolder().isEmpty() && !config.targetFolder().endsWith(QLatin1Char('/')))
        fuzz::fail("target folder not normalised");
    (void)config.archivePath();
    (void)config.year();
    (void)config.version();
    // The values are dropped; reading them is the test, since damaged content must not crash the
    // accessors.
    for (const QJsonObject& info : config.mainInfos())
        (void)info.value(QLatin1String(CatalogueKey::info)).toString();
    for (const BuilderGroup& group : config.groups()) {
        if (!group.sourceFolder.isEmpty() && !group.sourceFolder.endsWith(QLatin1Char('/')))
            fuzz::fail("source folder not normalised");
        (void)group.component.value(QLatin1String(CatalogueKey::subtype)).toInt();
    }
    return 0;
}
