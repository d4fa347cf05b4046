#include "packages/binaryjsonview.h"

#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

// The layout (Qt 5's binary JSON, little-endian throughout): a header of the tag "qbjs" and the
// version 1, then the root. An object or array starts with its size in bytes, a word of the
// object bit and the length (length << 1 | isObject), and the offset of its table; offsets count
// from its start. An array's table holds its values; an object's table the offsets of its entries,
// sorted by key, each entry a value followed by its key. A value is a word: the type in bits 0-2,
// bit 3 for Latin-1 text or a number held in the word, bit 4 for a Latin-1 key, and in bits 5-31
// the offset of its data, a boolean, or the number (signed). Texts are a 16-bit length and Latin-1
// bytes, or a 32-bit length and UTF-16 units.

namespace {

constexpr quint32 headerSize = 8;
constexpr quint32 containerSize = 12; // size, object bit and length, table offset
constexpr quint32 formatTag = 'q' | 'b' << 8 | 'j' << 16 | quint32('s') << 24;

quint32 word32(const char* at)
{
    quint32 value;
    std::memcpy(&value, at, sizeof value);
    return qFromLittleEndian(value);
}

quint16 word16(const char* at)
{
    quint16 value;
    std::memcpy(&value, at, sizeof value);
    return qFromLittleEndian(value);
}

// A key or text in place: Latin-1 bytes or UTF-16 units.
struct Text {
    const char* data = nullptr;
    quint32 length = 0;
    bool latin1 = true;

    ushort at(quint32 index) const
    {
        return latin1 ? ushort(uchar(data[index])) : word16(data + 2 * index);
    }
};

// Text at `at` with room for at most `room` bytes, as Qt's checks of a text want it.
bool textFits(const char* at, quint64 room, bool latin1, Text* text)
{
    if (latin1) {
        if (room < 2)
            return false;
        const quint32 length = word16(at);
        if (2 + quint64(length) > room)
            return false;
        *text = Text{at + 2, length, true};
        return true;
    }
    if (room < 4)
        return false;
    const quint32 length = word32(at);
    if (quint64(length) > (room - 4) / 2)
        return false;
    *text = Text{at + 4, length, false};
    return true;
}

// QString's order: by UTF-16 units, a prefix first.
int compareTexts(const Text& a, const Text& b)
{
    const quint32 common = qMin(a.length, b.length);
    for (quint32 i = 0; i < common; ++i) {
        const ushort x = a.at(i);
        const ushort y = b.at(i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
}

int compareText(const Text& a, QLatin1String b)
{
    const Text other{b.data(), quint32(b.size()), true};
    return compareTexts(a, other);
}

// The checks of QJsonDocument's validation, in 64-bit sums so that none wraps around. Each
// container is checked against the room its parent leaves it (`room`).
class Checker
{
public:
    explicit Checker(int depthLimit) : depthLimit(depthLimit) {}

    bool container(const char* base, quint64 room, bool object)
    {
        if (room < containerSize || ++depth > depthLimit)
            return false;
        const quint32 size = word32(base);
        const quint32 length = word32(base + 4) >> 1;
        const quint32 tableOffset = word32(base + 8);
        if (size > room || quint64(tableOffset) + quint64(length) * 4 > size)
            return false;
        const bool ok = object ? objectEntries(base, length, tableOffset) : arrayValues(base, length, tableOffset);
        --depth;
        return ok;
    }

private:
    bool arrayValues(const char* base, quint32 length, quint32 tableOffset)
    {
        for (quint32 i = 0; i < length; ++i) {
            if (!value(base, tableOffset, word32(base + tableOffset + 4 * i)))
                return false;
        }
        return true;
    }

    bool objectEntries(const char* base, quint32 length, quint32 tableOffset)
    {
        Text lastKey;
        for (quint32 i = 0; i < length; ++i) {
            const quint32 at = word32(base + tableOffset + 4 * i);
            if (quint64(at) + 4 >= tableOffset)
                return false;
            const quint32 word = word32(base + at);
            Text key;
            if (!textFits(base + at + 4, quint64(tableOffset) - at - 4, (word >> 4) & 1, &key))
                return false;
            if (i > 0 && compareTexts(key, lastKey) < 0)
                return false;
            if (!value(base, tableOffset, word))
                return false;
            lastKey = key;
        }
        return true;
    }

    static bool dataOffset(quint32 offset, quint32 tableOffset)
    {
        return offset >= containerSize && quint64(offset) + 4 <= tableOffset;
    }

    bool value(const char* base, quint32 tableOffset, quint32 word)
    {
        const quint32 offset = word >> 5;
        const bool compact = (word >> 3) & 1;
        Text text;
        switch (word & 7) {
        case BinaryJsonValue::NullType:
        case BinaryJsonValue::BoolType:
            return true;
        case BinaryJsonValue::DoubleType:
            return compact || dataOffset(offset, tableOffset);
        case BinaryJsonValue::StringType:
            return dataOffset(offset, tableOffset) && textFits(base + offset, tableOffset - offset, compact, &text);
        case BinaryJsonValue::ArrayType:
        case BinaryJsonValue::ObjectType:
            return dataOffset(offset, tableOffset)
                && container(base + offset, tableOffset - offset, (word & 7) == BinaryJsonValue::ObjectType);
        default:
            return false;
        }
    }

    const int depthLimit;
    int depth = 0;
};

} // namespace

QString BinaryJsonValue::toString() const
{
    if (!isString())
        return QString();
    const char* at = container + offset();
    if (compact())
        return QString::fromLatin1(at + 2, word16(at));
    const quint32 length = word32(at);
    QString text(int(length), Qt::Uninitialized);
    QChar* units = text.data();
    for (quint32 i = 0; i < length; ++i)
        units[i] = QChar(word16(at + 4 + 2 * i));
    return text;
}

bool BinaryJsonValue::toBool(bool defaultValue) const
{
    return container && type() == BoolType ? offset() != 0 : defaultValue;
}

double BinaryJsonValue::number() const
{
    if (compact())
        return double(qint32(word) >> 5);
    const quint64 bits = qFromLittleEndian<quint64>(reinterpret_cast<const uchar*>(container + offset()));
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double BinaryJsonValue::toDouble(double defaultValue) const
{
    return isNumber() ? number() : defaultValue;
}

// QJsonValue's: a whole number within int's range, else the default.
int BinaryJsonValue::toInt(int defaultValue) const
{
    if (!isNumber())
        return defaultValue;
    const double value = number();
    if (!(value >= double(std::numeric_limits<int>::min()) && value <= double(std::numeric_limits<int>::max())))
        return defaultValue;
    const int whole = int(value);
    return double(whole) == value ? whole : defaultValue;
}

BinaryJsonObject BinaryJsonValue::toObject() const
{
    return container && type() == ObjectType ? BinaryJsonObject(container + offset()) : BinaryJsonObject();
}

BinaryJsonArray BinaryJsonValue::toArray() const
{
    return container && type() == ArrayType ? BinaryJsonArray(container + offset()) : BinaryJsonArray();
}

BinaryJsonContainer::BinaryJsonContainer(const char* base)
    : base(base)
    , length(word32(base + 4) >> 1)
    , tableOffset(word32(base + 8))
{
}

quint32 BinaryJsonContainer::tableWord(quint32 index) const
{
    return word32(base + tableOffset + 4 * index);
}

BinaryJsonValue BinaryJsonObject::value(QLatin1String key) const
{
    // The keys are sorted (the check holds it): the last entry not after the key.
    quint32 low = 0;
    quint32 high = length;
    while (low < high) {
        const quint32 middle = low + (high - low) / 2;
        const char* entry = base + tableWord(middle);
        const quint32 word = word32(entry);
        Text text;
        textFits(entry + 4, std::numeric_limits<quint32>::max(), (word >> 4) & 1, &text);
        if (compareText(text, key) <= 0)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0)
        return BinaryJsonValue();
    const char* entry = base + tableWord(low - 1);
    const quint32 word = word32(entry);
    Text text;
    textFits(entry + 4, std::numeric_limits<quint32>::max(), (word >> 4) & 1, &text);
    return compareText(text, key) == 0 ? BinaryJsonValue(base, word) : BinaryJsonValue();
}

BinaryJsonValue BinaryJsonArray::at(int index) const
{
    return index >= 0 && quint32(index) < length ? BinaryJsonValue(base, tableWord(quint32(index))) : BinaryJsonValue();
}

bool BinaryJsonView::check(const QByteArray& binary)
{
    const quint64 available = quint64(binary.size());
    if (available < headerSize + containerSize)
        return false;
    const char* data = binary.constData();
    if (word32(data) != formatTag || word32(data + 4) != 1)
        return false;
    const quint32 rootSize = word32(data + headerSize);
    if (headerSize + quint64(rootSize) > available)
        return false;
    // Deeper nesting than any catalogue has is left to QJsonDocument.
    Checker checker(64);
    return checker.container(data + headerSize, rootSize, word32(data + headerSize + 4) & 1);
}

BinaryJsonObject BinaryJsonView::rootObject(const QByteArray& binary)
{
    const char* root = binary.constData() + headerSize;
    return word32(root + 4) & 1 ? BinaryJsonObject(root) : BinaryJsonObject();
}
