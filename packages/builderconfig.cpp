/*
 * Turns the XML configuration into values for the builder. load() parses the whole file into a
 * document tree, takes target, archive, year and version from the root, then walks the main_info
 * and group elements, with readBuilderGroup() making a JSON component and a source folder of each
 * usable group. Root and group attributes pass through CAttributeList, where a missing one reads
 * as empty text, so each default follows from how the caller treats empty text.
 */
#include "packages/builderconfig.h"

#include "packages/cataloguemodel.h"

#include "core/pathutil.h"

#include <QDebug>
#include <QDomDocument>
#include <QFile>

void CAttributeList::read(const QDomElement& element)
{
    attributes.clear();
    const QDomNamedNodeMap map = element.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const QDomAttr attribute = map.item(i).toAttr();
        attributes.append(qMakePair(attribute.name(), attribute.value()));
    }
}

bool CAttributeList::contains(const QString& name) const
{
    for (const auto& attribute : attributes)
        if (attribute.first == name)
            return true;
    return false;
}

QString CAttributeList::value(const QString& name) const
{
    for (const auto& attribute : attributes)
        if (attribute.first == name)
            return attribute.second;
    return QString();
}

namespace {

// Text that is not wholly a decimal int counts as 0: empty text, "12a" and values beyond the int
// range all do, while "-3" stays -3.
int decimalOrZero(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

bool readBuilderGroup(const QDomElement& group, BuilderGroup* result)
{
    CAttributeList attributes;
    attributes.read(group);
    // Only a missing attribute drops the group, and *result is then left untouched; srcdir=""
    // still passes.
    if (!attributes.contains(QStringLiteral("srcdir")))
        return false;

    QJsonObject component;
    const QString type = attributes.value(QStringLiteral("type"));
    component.insert(QLatin1String(CatalogueKey::name), attributes.value(QStringLiteral("name")));
    component.insert(QLatin1String(CatalogueKey::version), attributes.value(QStringLiteral("version")));
    component.insert(QLatin1String(CatalogueKey::type), type);
    // Only exec takes its subtype from the XML, with 0 when it is missing or not a number;
    // type="dll" with subtype="3" still gives -1.
    component.insert(QLatin1String(CatalogueKey::subtype),
                     type == QLatin1String("exec")
                         ? decimalOrZero(attributes.value(QStringLiteral("subtype"))) : -1);
    component.insert(QLatin1String(CatalogueKey::os), attributes.value(QStringLiteral("os")));
    // The defaults differ: bit64 and beta are false when absent, since only "1" sets them, but
    // cert is true when absent, since only "0" clears it. So "true" leaves beta false and "no"
    // leaves cert true.
    component.insert(QLatin1String(CatalogueKey::bit64), attributes.value(QStringLiteral("bit64")) == QLatin1String("1"));
    component.insert(QLatin1String(CatalogueKey::beta), attributes.value(QStringLiteral("beta")) == QLatin1String("1"));
    component.insert(QLatin1String(CatalogueKey::cert), attributes.value(QStringLiteral("cert")) != QLatin1String("0"));
    component.insert(QLatin1String(CatalogueKey::active), attributes.value(QStringLiteral("active")));
    component.insert(QLatin1String(CatalogueKey::disable), attributes.value(QStringLiteral("disable")));
    const QDomElement info = group.firstChildElement(QStringLiteral("info"));
    // Without an info child the key stays out of the component, whereas an empty info element
    // stores empty text.
    if (!info.isNull())
        component.insert(QLatin1String(CatalogueKey::info), info.text());

    result->component = component;
    result->sourceFolder = normalizedPath(attributes.value(QStringLiteral("srcdir")));
    return true;
}

bool CBuilderConfig::load(const QString& path, QString* errorText)
{
    *this = CBuilderConfig();
    // The object has been reset by now, so a failed load leaves an empty configuration, not the
    // previous one.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const QString text = QStringLiteral("Fehler beim Öffnen der Datei:");
        qDebug() << text << path << file.errorString();
        if (errorText)
            *errorText = text + QLatin1Char(' ') + path + QLatin1String(": ") + file.errorString();
        return false;
    }
    QDomDocument document;
    QString parserMessage;
    int line = 0;
    int column = 0;
    if (!document.setContent(&file, false, &parserMessage, &line, &column)) {
        const QString text = QStringLiteral("Fehler beim Laden der XML-Datei:");
        qDebug() << text << path << parserMessage << line << column;
        if (errorText)
            *errorText = QStringLiteral("%1 %2: %3 (%4:%5)")
                             .arg(text, path, parserMessage).arg(line).arg(column);
        return false;
    }

    const QDomElement top = document.documentElement();
    // Another root element is no error: these four values keep their defaults and load() still
    // goes on to the entries below.
    if (top.tagName() == QLatin1String("updater_document"))
        readRoot(top);

    const QDomNodeList infoElements = document.elementsByTagName(QStringLiteral("main_info"));
    for (int i = 0; i < infoElements.count(); ++i) {
        const QDomElement element = infoElements.at(i).toElement();
        QJsonObject entry;
        entry.insert(QLatin1String(CatalogueKey::os), element.attribute(QStringLiteral("os")));
        entry.insert(QLatin1String(CatalogueKey::info), element.text());
        infos.append(entry);
    }

    // Searches the whole tree, so groups at any depth are found, in document order.
    const QDomNodeList groupElements = document.elementsByTagName(QStringLiteral("group"));
    for (int i = 0; i < groupElements.count(); ++i) {
        BuilderGroup group;
        if (readBuilderGroup(groupElements.at(i).toElement(), &group))
            componentGroups.append(group);
    }
    return true;
}

void CBuilderConfig::readRoot(const QDomElement& root)
{
    CAttributeList attributes;
    attributes.read(root);
    trgdir = normalizedPath(attributes.value(QStringLiteral("trgdir")).trimmed());
    catalogueYear = decimalOrZero(attributes.value(QStringLiteral("year")).trimmed());
    trgfile = attributes.value(QStringLiteral("trgfile")).trimmed();
    // The one root value kept with its surrounding blanks.
    releaseVersion = attributes.value(QStringLiteral("version"));
}
