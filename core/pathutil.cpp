/*
 * Brings paths to one form with forward slashes and a closing slash, and recognises temporary file
 * names.
 */
#include "core/pathutil.h"

void normalizePath(QString& path)
{
    // A placeholder that cannot occur in a path keeps "\\" pairs apart from single backslashes.
    static const QString placeholder = QStringLiteral("<\x01\x02>");
    QString result;
    result.reserve(path.size() + 1);
    for (int i = 0; i < path.size(); ++i) {
        const QChar c = path.at(i);
        // Pairs are taken from the left, so three backslashes give a kept pair and one slash.
        // "\\srv\a" ends up as "\\srv/a/".
        if (c == QLatin1Char('\\') && i + 1 < path.size() && path.at(i + 1) == QLatin1Char('\\')) {
            result += placeholder;
            ++i;
        } else if (c == QLatin1Char('\\')) {
            result += QLatin1Char('/');
        } else {
            result += c;
        }
    }
    result.replace(placeholder, QStringLiteral("\\\\"));
    // An empty path stays empty: a slash alone would name the root.
    if (!result.isEmpty() && !result.endsWith(QLatin1Char('/')))
        result += QLatin1Char('/');
    path = result;
}

QString normalizedPath(QString path)
{
    normalizePath(path);
    return path;
}

const char* const temporaryFileSuffix = ".kvnew";

bool hasTemporaryFileSuffix(QStringView name)
{
    return name.endsWith(QLatin1String(temporaryFileSuffix), Qt::CaseInsensitive);
}
