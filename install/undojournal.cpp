#include "install/undojournal.h"

#include "core/sha256.h"

#include <QtEndian>

namespace {

constexpr char header[] = "KVUNDOJ1";
constexpr int headerSize = 8;
constexpr int checkSize = 4;

void putU8(QByteArray& bytes, quint8 value)
{
    bytes.append(char(value));
}

void putU32(QByteArray& bytes, quint32 value)
{
    char data[4];
    qToLittleEndian(value, data);
    bytes.append(data, 4);
}

void putU64(QByteArray& bytes, quint64 value)
{
    char data[8];
    qToLittleEndian(value, data);
    bytes.append(data, 8);
}

// Reads fixed-size values from a payload; a payload too short fails the record.
class Reader
{
public:
    explicit Reader(const QByteArray& bytes) : bytes(bytes) {}
    bool u8(quint8& value) { return take(1) && (value = quint8(bytes.at(at - 1)), true); }
    bool u32(quint32& value)
    {
        if (!take(4))
            return false;
        value = qFromLittleEndian<quint32>(bytes.constData() + at - 4);
        return true;
    }
    bool u64(quint64& value)
    {
        if (!take(8))
            return false;
        value = qFromLittleEndian<quint64>(bytes.constData() + at - 8);
        return true;
    }
    bool i64(qint64& value)
    {
        quint64 bits = 0;
        if (!u64(bits))
            return false;
        value = qint64(bits);
        return true;
    }
    QByteArray rest() const { return bytes.mid(at); }
    QByteArray take32()
    {
        return take(32) ? bytes.mid(at - 32, 32) : QByteArray();
    }

private:
    bool take(int size)
    {
        if (bytes.size() - at < size)
            return false;
        at += size;
        return true;
    }
    const QByteArray& bytes;
    int at = 0;
};

QByteArray check(const QByteArray& framed)
{
    Sha256 hash;
    hash.addData(framed);
    return hash.result().left(checkSize);
}

QByteArray payloadOf(const UndoRecord& record)
{
    QByteArray payload;
    switch (record.type) {
    case UndoRecordType::Begin:
        putU8(payload, 1);
        putU8(payload, record.flags);
        putU32(payload, quint32(record.year));
        putU64(payload, record.release);
        payload.append(record.fingerprint.leftJustified(32, '\0', true));
        break;
    case UndoRecordType::Kept:
        putU8(payload, quint8(record.kind));
        putU32(payload, record.number);
        putU32(payload, record.attributes);
        payload.append(record.path.toUtf8());
        break;
    case UndoRecordType::Added:
        putU8(payload, quint8(record.kind));
        payload.append(record.path.toUtf8());
        break;
    case UndoRecordType::Times:
        putU8(payload, quint8(record.kind));
        putU64(payload, quint64(record.times.created));
        putU64(payload, quint64(record.times.modified));
        putU64(payload, quint64(record.times.accessed));
        payload.append(record.path.toUtf8());
        break;
    case UndoRecordType::End:
        putU8(payload, quint8(record.outcome));
        break;
    case UndoRecordType::Undoing:
        putU8(payload, quint8(record.purpose));
        putU32(payload, record.from);
        break;
    }
    return payload;
}

bool isKind(quint8 value)
{
    return value <= quint8(UndoEntryKind::Other);
}

bool decodePayload(UndoRecordType type, const QByteArray& payload, UndoRecord& record)
{
    Reader reader(payload);
    record.type = type;
    quint8 byte = 0;
    quint32 word = 0;
    switch (type) {
    case UndoRecordType::Begin: {
        quint8 version = 0;
        if (!reader.u8(version) || version != 1 || !reader.u8(record.flags) || !reader.u32(word)
            || !reader.u64(record.release))
            return false;
        record.year = int(word);
        record.fingerprint = reader.take32();
        return record.fingerprint.size() == 32;
    }
    case UndoRecordType::Kept:
        if (!reader.u8(byte) || !isKind(byte) || !reader.u32(record.number) || !reader.u32(record.attributes))
            return false;
        record.kind = UndoEntryKind(byte);
        record.path = QString::fromUtf8(reader.rest());
        return true;
    case UndoRecordType::Added:
        if (!reader.u8(byte) || !isKind(byte))
            return false;
        record.kind = UndoEntryKind(byte);
        record.path = QString::fromUtf8(reader.rest());
        return true;
    case UndoRecordType::Times:
        if (!reader.u8(byte) || !isKind(byte) || !reader.i64(record.times.created) || !reader.i64(record.times.modified)
            || !reader.i64(record.times.accessed))
            return false;
        record.kind = UndoEntryKind(byte);
        record.path = QString::fromUtf8(reader.rest());
        return true;
    case UndoRecordType::End:
        if (!reader.u8(byte) || (byte != quint8(UndoOutcome::Installed) && byte != quint8(UndoOutcome::Failed)))
            return false;
        record.outcome = UndoOutcome(byte);
        return true;
    case UndoRecordType::Undoing:
        if (!reader.u8(byte) || (byte != quint8(UndoPurpose::Undo) && byte != quint8(UndoPurpose::Revert))
            || !reader.u32(record.from))
            return false;
        record.purpose = UndoPurpose(byte);
        return true;
    }
    return false;
}

bool isType(quint8 value)
{
    switch (UndoRecordType(value)) {
    case UndoRecordType::Begin:
    case UndoRecordType::Kept:
    case UndoRecordType::Added:
    case UndoRecordType::Times:
    case UndoRecordType::End:
    case UndoRecordType::Undoing:
        return true;
    }
    return false;
}

} // namespace

QByteArray undoJournalHeader()
{
    return QByteArray(header, headerSize);
}

QByteArray encodeUndoRecord(const UndoRecord& record)
{
    const QByteArray payload = payloadOf(record);
    QByteArray framed;
    putU32(framed, quint32(payload.size()));
    putU8(framed, quint8(record.type));
    framed.append(payload);
    return framed + check(framed);
}

UndoJournal decodeUndoJournal(const QByteArray& bytes)
{
    UndoJournal journal;
    if (!bytes.startsWith(undoJournalHeader()))
        return journal;
    journal.valid = true;
    qint64 at = headerSize;
    journal.validBytes = at;
    while (bytes.size() - at >= 5 + checkSize) {
        const quint32 length = qFromLittleEndian<quint32>(bytes.constData() + at);
        const quint8 type = quint8(bytes.at(int(at + 4)));
        if (length > quint32(bytes.size() - at - 5 - checkSize) || !isType(type))
            break;
        const QByteArray framed = bytes.mid(int(at), int(5 + length));
        if (bytes.mid(int(at + 5 + length), checkSize) != check(framed))
            break;
        UndoRecord record;
        if (!decodePayload(UndoRecordType(type), framed.mid(5), record))
            break;
        journal.records.append(record);
        at += 5 + length + checkSize;
        journal.validBytes = at;
    }
    return journal;
}
