#include "cataloguewalk.h"

#include "app/componentlist.h"
#include "core/editions.h"
#include "core/oskeys.h"
#include "core/pathutil.h"
#include "fuzzsupport.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

namespace fuzz {

namespace {

// Keys the component list is built against: none (the running system) and simulated ones.
const char* const simulatedKeys[] = {"", "win10", "winxp", "windows"};

void readEntry(const QJsonValue& value)
{
    const QJsonObject entry = value.toObject();
    const QString targetPath = entry.value(QLatin1String("targetpath")).toString();
    const QString hash = entry.value(QLatin1String("sha256")).toString();
    const bool isFolder = entry.value(QLatin1String("isdir")).toBool();
    const QString fullPath = normalizedPath(QStringLiteral("C:\\Kontovia\\")) + targetPath;
    if (!isFolder && fullPath.isEmpty())
        fail("full path of a file entry is empty");
    (void)hash;
    for (const char* key : {"time_c", "time_m", "time_r"})
        (void)QDateTime::fromString(entry.value(QLatin1String(key)).toString(), Qt::ISODate);

    // The map form the installation uses.
    const QVariantMap map = entry.toVariantMap();
    (void)map.value(QStringLiteral("isdir")).toBool();
    for (const char* key : {"time_c", "time_m", "time_r"})
        (void)QDateTime::fromString(map.value(QLatin1String(key)).toString(), Qt::ISODate);
}

void readComponent(const QJsonValue& value, const QString& simulatedKey)
{
    const QJsonObject component = value.toObject();
    const QString os = component.value(QLatin1String("os")).toString();
    const QString type = component.value(QLatin1String("type")).toString().toLower();
    bool generic = false;
    const bool applies = osListApplies(os, simulatedKey, &generic);
    (void)os.split(QLatin1Char(';'), Qt::SkipEmptyParts).size();
    if (componentBoxText(component).isEmpty())
        fail("empty component box text");
    (void)component.value(QLatin1String("info")).toString();
    (void)component.value(QLatin1String("active")).toString();
    (void)component.value(QLatin1String("disable")).toString();
    (void)component.value(QLatin1String("beta")).toBool();
    (void)component.value(QLatin1String("bit64")).toBool();
    (void)component.value(QLatin1String("cert")).toBool();
    (void)isValidEdition(component.value(QLatin1String("subtype")).toInt());
    if (!applies || !simulatedKey.isEmpty())
        return; // the search walks the entries of the components listed for the running system
    const QJsonArray entries = component.value(QLatin1String("data")).toArray();
    for (const QJsonValue& entry : entries)
        readEntry(entry);
}

} // namespace

void walkCatalogue(const QJsonDocument& catalogue)
{
    const QJsonObject root = catalogue.object();
    const QJsonArray notices = root.value(QLatin1String("main_info")).toArray();
    const QJsonArray components = root.value(QLatin1String("data")).toArray();
    for (const char* key : simulatedKeys) {
        const QString simulatedKey = QString::fromLatin1(key);
        for (const QJsonValue& value : notices) {
            const QJsonObject notice = value.toObject();
            (void)osListApplies(notice.value(QLatin1String("os")).toString(), simulatedKey);
            (void)notice.value(QLatin1String("info")).toString();
        }
        for (const QJsonValue& value : components)
            readComponent(value, simulatedKey);
    }
}

} // namespace fuzz
