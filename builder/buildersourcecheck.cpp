/*
 * Turns one walked entry into either an empty SourceProblem or the parts of a failure line. The
 * name is judged first, by rules that return an empty string for a pass, so the first one that
 * objects supplies the detail. Only a link goes on to the second test, which resolves it and
 * compares the result with the root fixed at construction.
 */
#include "builder/buildersourcecheck.h"

#include "builder/sourcelink.h"
#include "core/logline.h"
#include "core/pathutil.h"
#include "packages/packagetexts.h"

namespace {

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity pathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity pathCase = Qt::CaseSensitive;
#endif

QString codePointText(uint codePoint)
{
    // Pads to at least four digits: a tab, value 9, gives "U+0009".
    return QLatin1String("U+") + QString::number(codePoint, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

QString controlCharacterProblem(const QString& name)
{
    for (const QChar c : name) {
        // This category also holds U+007F to U+009F, not just the codes below the space.
        if (c.category() == QChar::Other_Control)
            return PackageTexts::tr("enthält das Steuerzeichen %1").arg(codePointText(c.unicode()));
    }
    return QString();
}

QString windowsCharacterProblem(const QString& name)
{
    static const QString refused = QStringLiteral("\\:*?\"<>|");
    for (const QChar c : name) {
        if (refused.contains(c))
            return PackageTexts::tr("enthält das Zeichen \"%1\", das Windows in Namen nicht zulässt").arg(c);
    }
    return QString();
}

// Windows takes these for devices whatever follows the first dot, and drops spaces before it.
QString deviceNameProblem(const QString& name)
{
    // Without a dot indexOf gives -1, and left(-1) keeps the whole name. "nul .txt" becomes "NUL";
    // ".profile" leaves an empty stem, which matches no device.
    const QString stem = name.left(name.indexOf(QLatin1Char('.'))).trimmed().toUpper();
    static const QStringList devices{QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                     QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    bool device = devices.contains(stem);
    if (!device && stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))) {
        // The size test above makes index 3 valid and lets "COM10" pass; "COM0" fails the digit
        // range and passes too.
        const QChar number = stem.at(3);
        device = (number >= QLatin1Char('1') && number <= QLatin1Char('9')) || number == QChar(0x00B9)
            || number == QChar(0x00B2) || number == QChar(0x00B3);
    }
    if (!device)
        return QString();
    return PackageTexts::tr("ist unter Windows der Gerätename %1").arg(stem);
}

} // namespace

QString sourceNameProblem(const QString& name)
{
    // The updater writes each file under this suffix first; it refuses such an entry.
    if (hasTemporaryFileSuffix(name))
        return PackageTexts::tr("Namen mit der Endung \"%1\" sind dem Updater vorbehalten")
            .arg(QLatin1String(temporaryFileSuffix));
    for (const auto rule : {controlCharacterProblem, windowsCharacterProblem}) {
        const QString problem = rule(name);
        if (!problem.isEmpty())
            return problem;
    }
    if (name.endsWith(QLatin1Char('.')))
        return PackageTexts::tr("endet mit einem Punkt, den Windows entfernt");
    if (name.endsWith(QLatin1Char(' ')))
        return PackageTexts::tr("endet mit einem Leerzeichen, das Windows entfernt");
    return deviceNameProblem(name);
}

CSourceFolderCheck::CSourceFolderCheck(const QString& sourceFolder) : root(finalPathOf(sourceFolder))
{
}

bool CSourceFolderCheck::isInside(const QString& canonicalPath) const
{
    // An empty root would become "/" below, a prefix of every absolute Unix path.
    if (root.isEmpty())
        return false;
    // A link to the source folder itself counts as inside, so the walk has to end that loop.
    if (canonicalPath.compare(root, pathCase) == 0)
        return true;
    // The closing slash keeps "/src/app2" from passing as part of "/src/app". A root such as "/"
    // already ends with one and must not get a second.
    const QString folder = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return canonicalPath.startsWith(folder, pathCase);
}

SourceProblem CSourceFolderCheck::problem(const QString& path, const QFileInfo& info) const
{
    const QString nameProblem = sourceNameProblem(info.fileName());
    if (!nameProblem.isEmpty())
        return {SourceProblem::Kind::Name, PackageTexts::tr("Ungültiger Name im Quellordner:"), printableLogText(path), nameProblem};
    if (!isFileSystemLink(info))
        return {};
    // An empty result means the link does not resolve; the target stored in it then serves only
    // for the message.
    const QString target = finalPathOf(path);
    if (target.isEmpty()) {
        const QString written = info.symLinkTarget();
        return {SourceProblem::Kind::Link, PackageTexts::tr("Der Link führt ins Leere:"), printableLogText(path),
                written.isEmpty() ? PackageTexts::tr("Ziel nicht vorhanden")
                                  : PackageTexts::tr("Ziel %1 (nicht vorhanden)").arg(printableLogText(written))};
    }
    if (!isInside(target)) {
        return {SourceProblem::Kind::Link, PackageTexts::tr("Der Link führt aus dem Quellordner hinaus:"), printableLogText(path),
                PackageTexts::tr("Ziel %1").arg(printableLogText(target))};
    }
    return {};
}
