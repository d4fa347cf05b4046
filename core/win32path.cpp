#include "core/win32path.h"

#include <QDir>
#include <QStringList>

namespace {

const QString extendedPrefix = QStringLiteral("\\\\?\\");

bool isPrefixed(const QString& path)
{
    return path.startsWith(QLatin1String("\\\\?\\")) || path.startsWith(QLatin1String("\\\\.\\"));
}

bool startsWithDrive(const QString& path)
{
    return path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).unicode() < 128 && path.at(0).isLetter();
}

bool isUnc(const QString& path)
{
    return path.startsWith(QLatin1String("\\\\"));
}

// The prefixed path of a root ("C:" or "UNC\server\share") and the parts below it, with "." and
// ".." resolved; ".." never climbs above the root.
QString rooted(const QString& root, const QString& below)
{
    QStringList parts;
    for (const QString& part : below.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (!parts.isEmpty())
                parts.removeLast();
            continue;
        }
        parts << part;
    }
    return extendedPrefix + root + QLatin1Char('\\') + parts.join(QLatin1Char('\\'));
}

// "\\server\share\rest" split into the root "UNC\server\share" and the rest.
QString uncPath(const QString& path, QString* rest = nullptr)
{
    const QStringList parts = path.mid(2).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    const QString root = QStringLiteral("UNC\\") + parts.mid(0, 2).join(QLatin1Char('\\'));
    if (rest)
        *rest = parts.mid(2).join(QLatin1Char('\\'));
    return root;
}

} // namespace

QString extendedLengthPath(const QString& path, const QString& currentFolder)
{
    if (isPrefixed(path))
        return path;
    QString native = path;
    native.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (isPrefixed(native)) // "//?/..." written with forward slashes
        return native;
    QString current = currentFolder;
    current.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const bool currentIsAbsolute = isUnc(current) || (startsWithDrive(current) && current.mid(2, 1) == QLatin1String("\\"));

    if (isUnc(native)) {
        QString rest;
        const QString root = uncPath(native, &rest);
        return rooted(root, rest);
    }
    if (startsWithDrive(native)) {
        if (native.mid(2, 1) == QLatin1String("\\"))
            return rooted(native.left(2), native.mid(3));
        // "C:name": from the current folder when that is on the same drive, else from the drive's root.
        if (currentIsAbsolute && startsWithDrive(current) && current.at(0).toUpper() == native.at(0).toUpper())
            return extendedLengthPath(current + QLatin1Char('\\') + native.mid(2), current);
        return rooted(native.left(2), native.mid(2));
    }
    if (!currentIsAbsolute)
        return native; // nothing to make it absolute with: left as the system would take it
    if (native.startsWith(QLatin1Char('\\'))) {
        // Rooted on the current folder's drive or share.
        if (isUnc(current))
            return rooted(uncPath(current), native);
        return rooted(current.left(2), native);
    }
    return extendedLengthPath(current + QLatin1Char('\\') + native, current);
}

QString win32Path(const QString& path)
{
    return extendedLengthPath(path, QDir::currentPath());
}

std::wstring win32WidePath(const QString& path)
{
    return win32Path(path).toStdWString();
}
