#pragma once
#include <QByteArray>
#include <QLatin1String>
#include <QString>

// Views into Qt 5's binary JSON bytes (the catalogue's form), read in place: the catalogue's values
// are taken straight from the bytes instead of through a QJsonDocument, whose building costs most of
// the time a catalogue of 100,000 entries takes to load. The views answer as QJsonValue,
// QJsonObject and QJsonArray do for the same document (toString, toBool, toInt, toDouble, value,
// at), so that one reader serves both. Only bytes that BinaryJsonView::check accepted are viewed.

class BinaryJsonObject;
class BinaryJsonArray;

// One value: its word and the object or array holding it (offsets count from there).
class BinaryJsonValue
{
public:
    BinaryJsonValue() = default;
    BinaryJsonValue(const char* container, quint32 word) : container(container), word(word) {}

    bool isString() const { return container && type() == StringType; }
    QString toString() const;
    bool toBool(bool defaultValue) const;
    int toInt(int defaultValue) const;
    double toDouble(double defaultValue) const;
    BinaryJsonObject toObject() const;
    BinaryJsonArray toArray() const;

    enum Type { NullType = 0, BoolType = 1, DoubleType = 2, StringType = 3, ArrayType = 4, ObjectType = 5 };
    int type() const { return int(word & 7); }

private:
    bool isNumber() const { return container && type() == DoubleType; }
    double number() const;
    quint32 offset() const { return word >> 5; }
    bool compact() const { return (word >> 3) & 1; } // Latin-1 text, or a number in the word itself

    const char* container = nullptr;
    quint32 word = 0;
};

// An object or an array: where it lies, its length and its table.
class BinaryJsonContainer
{
public:
    BinaryJsonContainer() = default;
    explicit BinaryJsonContainer(const char* base);

    int size() const { return int(length); }

protected:
    quint32 tableWord(quint32 index) const;

    const char* base = nullptr;
    quint32 length = 0;
    quint32 tableOffset = 0;
};

class BinaryJsonObject : public BinaryJsonContainer
{
public:
    using BinaryJsonContainer::BinaryJsonContainer;
    // As QJsonObject::value: of equal keys the last one (QJsonDocument keeps the last).
    BinaryJsonValue value(QLatin1String key) const;
};

class BinaryJsonArray : public BinaryJsonContainer
{
public:
    using BinaryJsonContainer::BinaryJsonContainer;
    BinaryJsonValue at(int index) const;
};

namespace BinaryJsonView {
// Whether every part of the bytes is as QJsonDocument::fromBinaryData's validation wants it, so
// that it would read them as a document, and every offset lies within them. false also for bytes
// that this check cannot answer for sure: those are left to QJsonDocument.
bool check(const QByteArray& binary);
// The root of checked bytes: an object, or an empty one when the root is an array.
BinaryJsonObject rootObject(const QByteArray& binary);
}
