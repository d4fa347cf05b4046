/*
 * Turns an XML builder configuration into target settings, main infos and component groups.
 * Loading resets the object, reads the file up to a size limit, checks it in a streaming pass and
 * only then builds the document tree. The root's attributes are taken from that tree first, then
 * the main_info and group elements in document order. Nothing is stored before all checks have
 * passed, so a failed load leaves the object empty.
 */
#include "builder/builderconfig.h"

#include "builder/builderlogging.h"
#include "packages/cataloguemodel.h"
#include "packages/packagetexts.h"

#include "core/pathutil.h"

#include <QDomDocument>
#include <QFile>
#include <QXmlStreamReader>

void CAttributeList::read(const QDomElement& element)
{
    attributes.clear();
    const QDomNamedNodeMap map = element.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const QDomAttr attribute = map.item(i).toAttr();
        attributes.append(qMakePair(attribute.name(), attribute.value()));
    }
}

// Needed beside value(), which returns an empty text both for an absent attribute and for one that
// is present but empty.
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

// Text that is not wholly a decimal number, or does not fit an int, counts as 0: "12" gives 12,
// while "", "1.5" and "3000000000" give 0.
int decimalOrZero(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// Where a document leaves the bounds the document tree can be built within, and why.
struct BoundsProblem {
    QString message;   // empty: within the bounds
    int line = 0;
    int column = 0;
};

// The document tree is built recursively (50,000 nested elements overflow the stack) and holds
// every character about fifteen times over; entities may expand a small file into gigabytes. A
// streaming pass, which needs neither, looks at the document first: it refuses deeper nesting, and
// entities that expand beyond its limit or what is not well-formed, before the tree is built.
BoundsProblem boundsProblem(const QByteArray& document)
{
    QXmlStreamReader reader(document);
    int depth = 0;
    // atEnd() also turns true after a parse error, so malformed input ends the loop and is
    // reported by the hasError() check below.
    while (!reader.atEnd()) {
        reader.readNext();
        // The root counts as level 1, so with a limit of 64 the 65th open element is refused.
        // Siblings do not add up, because each end element takes its level back.
        if (reader.isStartElement() && ++depth > maxBuilderConfigurationDepth) {
            return {PackageTexts::tr("Die Elemente sind tiefer als %1 Ebenen verschachtelt")
                        .arg(maxBuilderConfigurationDepth),
                    int(reader.lineNumber()), int(reader.columnNumber())};
        }
        if (reader.isEndElement())
            --depth;
    }
    if (reader.hasError())
        return {reader.errorString(), int(reader.lineNumber()), int(reader.columnNumber())};
    return {};
}

} // namespace

bool readBuilderGroup(const QDomElement& group, BuilderGroup* result)
{
    CAttributeList attributes;
    attributes.read(group);
    // Only the presence of the attribute counts: srcdir="" keeps the group. On false, *result is
    // left untouched.
    if (!attributes.contains(QStringLiteral("srcdir")))
        return false;

    QJsonObject component;
    const QString type = attributes.value(QStringLiteral("type"));
    component.insert(QLatin1String(CatalogueKey::name), attributes.value(QStringLiteral("name")));
    component.insert(QLatin1String(CatalogueKey::version), attributes.value(QStringLiteral("version")));
    component.insert(QLatin1String(CatalogueKey::type), type);
    // An "exec" with subtype "3" gets 3, and one with a missing or unreadable subtype gets 0.
    // Other types get -1, whatever their attribute says.
    component.insert(QLatin1String(CatalogueKey::subtype),
                     type == QLatin1String("exec")
                         ? decimalOrZero(attributes.value(QStringLiteral("subtype"))) : -1);
    component.insert(QLatin1String(CatalogueKey::os), attributes.value(QStringLiteral("os")));
    // Only the exact text "1" switches this and beta on; "true" or a missing attribute gives
    // false.
    component.insert(QLatin1String(CatalogueKey::bit64), attributes.value(QStringLiteral("bit64")) == QLatin1String("1"));
    component.insert(QLatin1String(CatalogueKey::beta), attributes.value(QStringLiteral("beta")) == QLatin1String("1"));
    // The default is the other way round here: a missing cert means true, and only "0" turns it
    // off.
    component.insert(QLatin1String(CatalogueKey::cert), attributes.value(QStringLiteral("cert")) != QLatin1String("0"));
    component.insert(QLatin1String(CatalogueKey::active), attributes.value(QStringLiteral("active")));
    component.insert(QLatin1String(CatalogueKey::disable), attributes.value(QStringLiteral("disable")));
    // Only a direct child is looked up. Without one the key stays out of the component, while an
    // empty info element still adds it with an empty text.
    const QDomElement info = group.firstChildElement(QStringLiteral("info"));
    if (!info.isNull())
        component.insert(QLatin1String(CatalogueKey::info), info.text());

    result->component = component;
    result->sourceFolder = normalizedPath(attributes.value(QStringLiteral("srcdir")));
    return true;
}

bool CBuilderConfig::load(const QString& path, QString* errorText)
{
    *this = CBuilderConfig();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        const QString text = QStringLiteral("Fehler beim Öffnen der Datei:");
        qCDebug(kvBuilder) << text << path << file.errorString();
        if (errorText)
            *errorText = text + QLatin1Char(' ') + path + QLatin1String(": ") + file.errorString();
        return false;
    }
    const QString loadText = QStringLiteral("Fehler beim Laden der XML-Datei:");
    // One byte more than allowed tells a file that is too large, whatever its size says.
    const QByteArray content = file.read(maxBuilderConfigurationSize + 1);
    if (content.size() > maxBuilderConfigurationSize) {
        const QString message = PackageTexts::tr("Die Datei ist größer als %1 Bytes").arg(maxBuilderConfigurationSize);
        qCDebug(kvBuilder) << loadText << path << message;
        if (errorText)
            *errorText = QStringLiteral("%1 %2: %3").arg(loadText, path, message);
        return false;
    }
    // A non-empty message is the one sign of failure from here on. setContent() runs only when the
    // bounds check found nothing, and the fallback text keeps a failure that gave no message from
    // passing as success.
    BoundsProblem problem = boundsProblem(content);
    QDomDocument document;
    if (problem.message.isEmpty()
        && !document.setContent(content, false, &problem.message, &problem.line, &problem.column)
        && problem.message.isEmpty())
        problem.message = PackageTexts::tr("kein gültiges XML");
    if (!problem.message.isEmpty()) {
        qCDebug(kvBuilder) << loadText << path << problem.message << problem.line << problem.column;
        if (errorText)
            *errorText = QStringLiteral("%1 %2: %3 (%4:%5)")
                             .arg(loadText, path, problem.message).arg(problem.line).arg(problem.column);
        return false;
    }

    // With another root element the target settings keep their defaults (empty texts, year 0), and
    // loading still goes on and succeeds.
    const QDomElement top = document.documentElement();
    if (top.tagName() == QLatin1String("updater_document"))
        readRoot(top);

    // elementsByTagName() searches the whole tree, so these elements, and the groups below, are
    // found at whatever depth they stand.
    const QDomNodeList infoElements = document.elementsByTagName(QStringLiteral("main_info"));
    for (int i = 0; i < infoElements.count(); ++i) {
        const QDomElement element = infoElements.at(i).toElement();
        QJsonObject entry;
        entry.insert(QLatin1String(CatalogueKey::os), element.attribute(QStringLiteral("os")));
        entry.insert(QLatin1String(CatalogueKey::info), element.text());
        infos.append(entry);
    }

    const QDomNodeList groupElements = document.elementsByTagName(QStringLiteral("group"));
    for (int i = 0; i < groupElements.count(); ++i) {
        BuilderGroup group;
        // A group without srcdir is skipped silently and does not make the load fail.
        if (readBuilderGroup(groupElements.at(i).toElement(), &group))
            componentGroups.append(group);
    }
    return true;
}

void CBuilderConfig::readRoot(const QDomElement& root)
{
    CAttributeList attributes;
    attributes.read(root);
    // Trimmed before normalising, so that blanks around the path do not become part of it.
    trgdir = normalizedPath(attributes.value(QStringLiteral("trgdir")).trimmed());
    catalogueYear = decimalOrZero(attributes.value(QStringLiteral("year")).trimmed());
    trgfile = attributes.value(QStringLiteral("trgfile")).trimmed();
    releaseVersion = attributes.value(QStringLiteral("version"));
}
