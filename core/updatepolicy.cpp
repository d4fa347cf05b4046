/*
 * Turns named values, or the text of a policy file, into an UpdatePolicy. The text is first split
 * into a map of names and values; ValueReader then looks up each setting without regard to case
 * and checks its form and range. A value that fails is left unset and explained in the policy's
 * problems, so one bad entry does not stop the others from applying.
 */
#include "core/updatepolicy.h"

#include "core/coretexts.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace {

// The names are spelled again in updatePolicyFromValues(), so a new setting has to be added in
// both places and in isEmpty().
const char* const valueNames[] = {"UpdatesDisabled", "PinReleaseNumber", "PinCatalogueYear", "DeferDays", "AllowBeta",
                                  "UpdateServers", "Proxy", "AllowEarlyRollout", "AllOrNothing", "KeepUndo"};

// A host, or host:port, as the server setting takes it: no scheme, path or spaces.
bool isHostName(const QString& host)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9.-]{1,253}(:[0-9]{1,5})?$"));
    return pattern.match(host).hasMatch();
}

// Takes the values by name, without case, and notes each one that cannot be read.
class ValueReader
{
public:
    ValueReader(const QMap<QString, QVariant>& values, QStringList& problems) : problems(problems)
    {
        // Names that differ only in case collapse into one, and the last in the map's order wins:
        // "deferdays" sorts after "DeferDays" and replaces it.
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            byName.insert(it.key().toLower(), it.value());
    }

    // An absent value gives nullopt silently; one that is set but empty, not decimal or out of
    // range gives nullopt and a problem. With 0 to 3650 allowed, "4000" is reported.
    std::optional<quint64> number(const char* name, quint64 minimum, quint64 maximum)
    {
        const std::optional<QString> text = value(name);
        if (!text)
            return std::nullopt;
        bool ok = false;
        const quint64 number = text->toULongLong(&ok, 10);
        if (!ok || number < minimum || number > maximum) {
            // The value's own text goes in last, so that a "%1" inside it is not taken for a
            // placeholder.
            problem(name, PolicyTexts::tr("keine Zahl von %1 bis %2: \"%3\"").arg(minimum).arg(maximum).arg(*text));
            return std::nullopt;
        }
        return number;
    }

    std::optional<bool> flag(const char* name)
    {
        const std::optional<quint64> value = number(name, 0, 1);
        return value ? std::optional<bool>(*value == 1) : std::nullopt;
    }

    // One bad entry drops the whole list, so "a:80; b/c" yields no servers and a problem rather
    // than just "a:80".
    QStringList hosts(const char* name)
    {
        const std::optional<QString> text = value(name);
        if (!text)
            return {};
        const QStringList hosts = text->split(QRegularExpression(QStringLiteral("[;,\\s]+")), Qt::SkipEmptyParts);
        for (const QString& host : hosts) {
            if (!isHostName(host)) {
                problem(name, PolicyTexts::tr("kein Servername (HOST oder HOST:PORT): \"%1\"").arg(host));
                return {};
            }
        }
        if (hosts.isEmpty())
            problem(name, PolicyTexts::tr("kein Server genannt"));
        return hosts;
    }

    QString text(const char* name) { return value(name).value_or(QString()); }

private:
    std::optional<QString> value(const char* name) const
    {
        // Absence is kept apart from an empty value, which number() and hosts() report as a
        // problem.
        const auto it = byName.constFind(QString::fromLatin1(name).toLower());
        if (it == byName.cend())
            return std::nullopt;
        return it->toString().trimmed();
    }

    void problem(const char* name, const QString& reason)
    {
        problems.append(QString::fromLatin1(name) + QLatin1String(": ") + reason);
    }

    QMap<QString, QVariant> byName;
    QStringList& problems;
};

} // namespace

bool UpdatePolicy::isEmpty() const
{
    // The optionals are tested for being set, not for their value: AllowBeta=0 makes a policy that
    // is not empty. Problems do not count here.
    return !updatesDisabled && !maxRelease && !maxCatalogueYear && !deferDays && !betaAllowed && servers.isEmpty()
        && proxy.isEmpty() && !earlyRolloutAllowed && !allOrNothing && !keepUndo;
}

QStringList updatePolicyValueNames()
{
    QStringList names;
    for (const char* name : valueNames)
        names.append(QString::fromLatin1(name));
    return names;
}

UpdatePolicy updatePolicyFromValues(const QMap<QString, QVariant>& values, const QString& source)
{
    UpdatePolicy policy;
    // The reader keeps a reference to policy.problems, so policy must outlive it.
    ValueReader reader(values, policy.problems);
    policy.updatesDisabled = reader.flag("UpdatesDisabled");
    policy.maxRelease = reader.number("PinReleaseNumber", 1, std::numeric_limits<quint64>::max());
    if (const auto year = reader.number("PinCatalogueYear", 2000, 9999))
        policy.maxCatalogueYear = int(*year);
    // Tests whether a value came, not whether it is nonzero: DeferDays=0 is stored as a set 0.
    if (const auto days = reader.number("DeferDays", 0, 3650))
        policy.deferDays = int(*days);
    policy.betaAllowed = reader.flag("AllowBeta");
    policy.servers = reader.hosts("UpdateServers");
    policy.proxy = reader.text("Proxy");
    policy.earlyRolloutAllowed = reader.flag("AllowEarlyRollout");
    policy.allOrNothing = reader.flag("AllOrNothing");
    policy.keepUndo = reader.flag("KeepUndo");
    // A policy with nothing but unreadable values still names its source, so that its problems can
    // be traced.
    if (!policy.isEmpty() || !policy.problems.isEmpty())
        policy.source = source;
    return policy;
}

QMap<QString, QVariant> parseUpdatePolicyText(const QByteArray& text, QStringList* problems)
{
    QMap<QString, QVariant> values;
    int lineNumber = 0;
    for (const QByteArray& rawLine : text.split('\n')) {
        // Counted before blank and comment lines are skipped, so the number matches the one an
        // editor shows.
        ++lineNumber;
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const int equals = line.indexOf(QLatin1Char('='));
        // Covers both a line without "=" (-1) and one with no name before it (0).
        if (equals <= 0) {
            problems->append(PolicyTexts::tr("Zeile %1: kein \"Name=Wert\"").arg(lineNumber));
            continue;
        }
        // Only the first "=" separates, and a "#" behind the value belongs to it: "DeferDays=7 #
        // week" gives "7 # week", which later fails as a number. A repeated name replaces the
        // earlier value.
        values.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return values;
}
