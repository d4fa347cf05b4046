#pragma once
#include "install/undofiles.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The journal of the undo store, "kv_undo.kvnew/journal": an 8-byte header, then records, each
// appended and on the disk before the change it describes is made (byte layout:
// docs/undo-store.md). A record torn by a power cut fails its check and ends the journal there.

enum class UndoRecordType : quint8 {
    Begin = 'B',   // the run: its release, catalogue and options
    Kept = 'K',    // what stood at a path is kept in the store as body number n
    Added = 'A',   // nothing stood at a path: the run may create a file or folder there
    Times = 'T',   // the times a file or folder had before the run changed it
    End = 'E',     // the run ended; its outcome
    Undoing = 'U', // taking the run back has begun, or reached a record
};

enum class UndoRunFlag : quint8 {
    AllOrNothing = 1, // a failed or killed run is taken back
    KeepAfter = 2,    // the store stays after a successful run, for --undo
};

enum class UndoOutcome : quint8 { Installed = 1, Failed = 2 };
enum class UndoPurpose : quint8 {
    Undo = 1,   // --undo: the release is recorded as taken back
    Revert = 2, // all or nothing: a failed or killed run takes itself back
};

struct UndoRecord {
    UndoRecordType type = UndoRecordType::Begin;
    // Begin
    quint8 flags = 0;
    int year = 0;
    quint64 release = 0;
    QByteArray fingerprint; // 32 bytes
    // Kept, Added, Times
    UndoEntryKind kind = UndoEntryKind::Missing;
    QString path;
    quint32 number = 0;     // Kept: the body's number in the store
    quint32 attributes = 0; // Kept: Windows attributes of what was kept
    UndoTimes times;        // Times
    // End
    UndoOutcome outcome = UndoOutcome::Failed;
    // Undoing: the records from this index on are taken back
    UndoPurpose purpose = UndoPurpose::Undo;
    quint32 from = 0;

    bool hasFlag(UndoRunFlag flag) const { return (flags & quint8(flag)) != 0; }
};

QByteArray undoJournalHeader();
QByteArray encodeUndoRecord(const UndoRecord& record);

struct UndoJournal {
    bool valid = false;     // a header of this format
    QList<UndoRecord> records;
    qint64 validBytes = 0;  // the header and the records that passed their checks
};

UndoJournal decodeUndoJournal(const QByteArray& bytes);
