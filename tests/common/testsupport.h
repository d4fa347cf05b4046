#pragma once
#include <QByteArray>
#include <QString>

// Writes bytes to a file, creating its folder; fails the calling test on error via the result.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);
// Folder of committed test fixtures.
QString fixturePath(const QString& relative);
