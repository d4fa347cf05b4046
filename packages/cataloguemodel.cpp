#include "packages/cataloguemodel.h"

#include "packages/binaryjsonview.h"
#include "packages/catalogue.h"
#include "packages/packagetexts.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonValue>

#include <limits>

namespace {

// The readers below take the document's objects as QJsonObject or, straight from the binary bytes,
// as BinaryJsonObject, whose values answer as QJsonValue's do: one reading for both.
template <typename Object>
auto valueOf(const Object& object, const char* key)
{
    return object.value(QLatin1String(key));
}

template <typename Object>
QString textOf(const Object& object, const char* key)
{
    return valueOf(object, key).toString();
}

template <typename Object>
bool flagOf(const Object& object, const char* key)
{
    return valueOf(object, key).toBool(false);
}

// Sizes and counts are 32-bit integers; missing, not integral or out of range reads as 0.
template <typename Object>
qint64 sizeOf(const Object& object, const char* key)
{
    return valueOf(object, key).toInt(0);
}

// A delta's listed size; -1 when it lists none. Sizes beyond 2^62 stay larger than any payload.
template <typename Object>
qint64 deltaSizeOf(const Object& object)
{
    const double value = valueOf(object, CatalogueKey::size).toDouble(-1);
    if (!(value >= 0))
        return -1;
    if (value >= 4611686018427387904.0)
        return std::numeric_limits<qint64>::max();
    return qint64(value);
}

// ISO 8601 local time; null, another type or text that does not parse give an invalid time. Each
// text is parsed and put in milliseconds since the epoch once per catalogue: a local time costs a
// look at the system's time zone (on Linux a stat of /etc/localtime), and the entries of a release
// share most of their times.
struct ReadTime {
    QDateTime time;
    qint64 sinceEpoch = CatalogueEntry::unknownSinceEpoch; // for an invalid time: worked out when asked for
};

class TimeTexts
{
public:
    template <typename Object>
    ReadTime timeOf(const Object& object, const char* key)
    {
        const auto value = valueOf(object, key);
        if (!value.isString())
            return ReadTime();
        const QString text = value.toString();
        auto known = parsed.constFind(text);
        if (known == parsed.constEnd()) {
            ReadTime read;
            read.time = QDateTime::fromString(text, Qt::ISODate);
            if (read.time.isValid())
                read.sinceEpoch = read.time.toMSecsSinceEpoch();
            known = parsed.insert(text, read);
        }
        return known.value();
    }

private:
    QHash<QString, ReadTime> parsed;
};

QJsonValue timeValue(const QDateTime& time)
{
    // Qt::ISODate writes whole seconds, so milliseconds are lost. An invalid time becomes JSON
    // null, which timeOf reads back as invalid.
    return time.isValid() ? QJsonValue(time.toString(Qt::ISODate)) : QJsonValue(QJsonValue::Null);
}

template <typename Object>
auto arrayOf(const Object& object, const char* key)
{
    return valueOf(object, key).toArray();
}

template <typename Array>
QVector<CatalogueDelta> readDeltas(const Array& items)
{
    QVector<CatalogueDelta> deltas;
    deltas.reserve(items.size());
    for (int i = 0; i < items.size(); ++i) {
        const auto item = items.at(i).toObject();
        deltas.append(CatalogueDelta{textOf(item, CatalogueKey::deltaFrom), deltaSizeOf(item), QString()});
    }
    return deltas;
}

// An item that names no method cannot be told from a zstd delta, which it is not: it is left out.
template <typename Array>
void readMethodDeltas(const Array& items, QVector<CatalogueDelta>* deltas)
{
    for (int i = 0; i < items.size(); ++i) {
        const auto item = items.at(i).toObject();
        const QString method = textOf(item, CatalogueKey::deltaMethod);
        if (!method.isEmpty())
            deltas->append(CatalogueDelta{textOf(item, CatalogueKey::deltaFrom), deltaSizeOf(item), method});
    }
}

QJsonObject deltaObject(const CatalogueDelta& delta)
{
    QJsonObject item;
    item.insert(QLatin1String(CatalogueKey::deltaFrom), delta.from);
    // JSON numbers are doubles, exact for whole numbers up to 2^53. An unknown size goes out as -1
    // and deltaSizeOf reads it back as -1.
    item.insert(QLatin1String(CatalogueKey::size), double(delta.size));
    if (!delta.isZstd())
        item.insert(QLatin1String(CatalogueKey::deltaMethod), delta.method);
    return item;
}

template <typename Object>
CatalogueEntry readEntry(const Object& object, int componentIndex, int index, TimeTexts& times)
{
    CatalogueEntry entry;
    entry.componentIndex = componentIndex;
    entry.index = index;
    entry.targetPath = textOf(object, CatalogueKey::targetPath);
    entry.kind = flagOf(object, CatalogueKey::isDir) ? EntryKind::Folder : EntryKind::File;
    entry.sha256 = textOf(object, CatalogueKey::sha256);
    entry.size = sizeOf(object, CatalogueKey::size);
    entry.times.created = times.timeOf(object, CatalogueKey::timeCreated).time;
    const ReadTime modified = times.timeOf(object, CatalogueKey::timeModified);
    entry.times.modified = modified.time;
    entry.modifiedMSecs = modified.sinceEpoch;
    entry.times.accessed = times.timeOf(object, CatalogueKey::timeAccessed).time;
    entry.deltas = readDeltas(arrayOf(object, CatalogueKey::deltas));
    readMethodDeltas(arrayOf(object, CatalogueKey::methodDeltas), &entry.deltas);
    return entry;
}

template <typename Object>
CatalogueComponent readComponent(const Object& object, int index, TimeTexts& times)
{
    CatalogueComponent component;
    component.index = index;
    component.name = textOf(object, CatalogueKey::name);
    component.version = textOf(object, CatalogueKey::version);
    component.type = textOf(object, CatalogueKey::type).toLower();
    component.subtype = valueOf(object, CatalogueKey::subtype).toInt(0);
    component.os = textOf(object, CatalogueKey::os);
    component.bit64 = flagOf(object, CatalogueKey::bit64);
    component.beta = flagOf(object, CatalogueKey::beta);
    component.cert = flagOf(object, CatalogueKey::cert);
    component.preselected = textOf(object, CatalogueKey::active) != QLatin1String("0");
    component.locked = textOf(object, CatalogueKey::disable) == QLatin1String("1");
    component.info = textOf(object, CatalogueKey::info);
    component.size = sizeOf(object, CatalogueKey::size);
    component.count = valueOf(object, CatalogueKey::count).toInt(0);
    const auto entries = arrayOf(object, CatalogueKey::data);
    component.entries.reserve(entries.size());
    for (int i = 0; i < entries.size(); ++i)
        component.entries.append(readEntry(entries.at(i).toObject(), index, i, times));
    return component;
}

} // namespace

QString payloadFileName(const QString& sha256)
{
    return sha256 + QLatin1String(".bin");
}

Catalogue Catalogue::fromDocument(const QJsonDocument& document, QString* errorText)
{
    Catalogue catalogue;
    if (document.isNull()) {
        if (errorText)
            *errorText = unreadText();
        return catalogue;
    }
    // A root of another kind reads as a catalogue without notices and components.
    catalogue.readRoot(document.object());
    return catalogue;
}

QString Catalogue::unreadText()
{
    return PackageTexts::tr("Fehler beim Laden des JSON-Dokuments.");
}

Catalogue Catalogue::fromBinary(const QByteArray& binary, QString* errorText)
{
    if (!BinaryJsonView::check(binary))
        return fromDocument(catalogueFromBinary(binary), errorText);
    Catalogue catalogue;
    catalogue.readRoot(BinaryJsonView::rootObject(binary));
    return catalogue;
}

template <typename Object>
void Catalogue::readRoot(const Object& root)
{
    loaded = true;
    versionLabel = textOf(root, CatalogueKey::version);
    const auto notices = arrayOf(root, CatalogueKey::mainInfo);
    for (int i = 0; i < notices.size(); ++i) {
        const auto notice = notices.at(i).toObject();
        noticeList.append(CatalogueNotice{textOf(notice, CatalogueKey::os), textOf(notice, CatalogueKey::info)});
    }
    const auto components = arrayOf(root, CatalogueKey::data);
    componentList.reserve(components.size());
    TimeTexts times;
    for (int i = 0; i < components.size(); ++i)
        componentList.append(readComponent(components.at(i).toObject(), i, times));
}

const CatalogueComponent& Catalogue::component(int index) const
{
    // One shared default object lets the method return a reference for a bad index too. Other
    // references point into this catalogue's list and must not outlive it.
    static const CatalogueComponent none;
    return index >= 0 && index < componentList.size() ? componentList.at(index) : none;
}

const CatalogueEntry& Catalogue::entry(int componentIndex, int entryIndex) const
{
    static const CatalogueEntry none;
    // A bad component index yields the empty default component, whose entry list has no valid
    // index, so the check below covers both arguments.
    const QVector<CatalogueEntry>& entries = component(componentIndex).entries;
    return entryIndex >= 0 && entryIndex < entries.size() ? entries.at(entryIndex) : none;
}

// The two indexes are not written, since reading derives them again from the array positions.
QJsonObject catalogueEntryObject(const CatalogueEntry& entry)
{
    QJsonObject object;
    object.insert(QLatin1String(CatalogueKey::targetPath), entry.targetPath);
    object.insert(QLatin1String(CatalogueKey::isDir), entry.isFolder());
    object.insert(QLatin1String(CatalogueKey::sha256), entry.sha256);
    object.insert(QLatin1String(CatalogueKey::size), double(entry.size));
    object.insert(QLatin1String(CatalogueKey::timeCreated), timeValue(entry.times.created));
    object.insert(QLatin1String(CatalogueKey::timeModified), timeValue(entry.times.modified));
    object.insert(QLatin1String(CatalogueKey::timeAccessed), timeValue(entry.times.accessed));
    // Updaters that know only "deltas" see there exactly the zstd deltas they can apply.
    QJsonArray deltas;
    QJsonArray methodDeltas;
    // Order is kept within each group, but not between them: methods "", "x", "" go out as two
    // zstd items and one other, and read back as "", "", "x".
    for (const CatalogueDelta& delta : entry.deltas)
        (delta.isZstd() ? deltas : methodDeltas).append(deltaObject(delta));
    if (!deltas.isEmpty())
        object.insert(QLatin1String(CatalogueKey::deltas), deltas);
    if (!methodDeltas.isEmpty())
        object.insert(QLatin1String(CatalogueKey::methodDeltas), methodDeltas);
    return object;
}
