#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

// Checks a copy of the update folder (an office mirror) against what its signed statements say,
// without the network: every catalogue body and payload present and of the right content, every
// delta present at its listed size, the statement valid and not expired.

struct MirrorProblem {
    enum class Kind {
        Missing,          // a file the catalogue names is not there
        WrongContent,     // it is there with other content (hash or size)
        StatementRefused, // the signed statement is missing, invalid, for other content or expired
        Unreadable,       // the pointer or catalogue cannot be read
    };
    Kind kind = Kind::Missing;
    QString path;   // the file, relative to the folder checked
    QString reason; // why, as a line says it
};

struct MirrorCheckOptions {
    QList<QByteArray> trustedKeys; // raw Ed25519 public keys; empty: statements are not checked
    qint64 now = 0;                // seconds since 1970 UTC, for the expiry
    int workers = 0;               // threads for the payloads; 0: one per core
};

struct MirrorYear {
    int year = 0;
    quint64 release = 0; // the verified statement's release number; 0: none verified
    qint64 expiresAt = 0;
    int payloads = 0;    // payload files checked
    int deltas = 0;      // delta files checked
};

struct MirrorCheckResult {
    QList<MirrorYear> years;
    QList<MirrorProblem> problems;
    bool statementsChecked = false;

    bool good() const { return !years.isEmpty() && problems.isEmpty(); }
    bool refused() const; // a statement was refused
};

// folder: a year folder (holding "info_v2.bin"), or the update folder above the year folders.
MirrorCheckResult checkMirror(const QString& folder, const MirrorCheckOptions& options);

// The problem's kind as a stable name for reports: "missing", "wrongContent", ...
QString mirrorProblemKindName(MirrorProblem::Kind kind);
