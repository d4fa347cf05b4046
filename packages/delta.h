#pragma once
#include <QByteArray>
#include <QString>

// Delta payloads: a new body described against an old one, as one zstd frame made in patch-from
// mode (the old body is the frame's reference prefix). A delta file is named
// "<new sha>.from.<old sha>.bin"; its byte layout is in docs/delta-payloads.md.

QString deltaPayloadName(const QString& newHash, const QString& oldHash);

// Deterministic: the same bodies give the same bytes. false (and *error) when zstd refuses.
bool makeDelta(const QByteArray& oldBody, const QByteArray& newBody, QByteArray* delta, QString* error);

// Rebuilds the new body of exactly expectedSize bytes (the catalogue size, known beforehand).
// Holds the old body, the delta and the new body, nothing of their size more. false (and *error)
// for a damaged delta, a delta of another size or one that needs more than the old body.
bool applyDelta(const QByteArray& oldBody, const QByteArray& delta, qint64 expectedSize, QByteArray* newBody,
                QString* error);
