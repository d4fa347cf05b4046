#pragma once
#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <QVector>

// A damaged or edge-case offline archive of the committed corpus in tests/fixtures/formats/.
struct FormatFixture {
    QString name;
    QByteArray bytes;
};

// The corpus, built field by field with QDataStream independently of OfflineArchiveWriter, so the
// reader is checked against the byte layout itself. Deterministic: the same bytes on every run.
QVector<FormatFixture> formatFixtures();

// The two bodies and the catalogue that the corpus archives carry.
QByteArray fixtureBodyA();
QByteArray fixtureBodyB();
QJsonDocument fixtureCatalogue();
// Binary JSON with an intact header whose root object claims more bytes than there are.
QByteArray damagedCatalogueBinary();
