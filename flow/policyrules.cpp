/*
 * Decides which catalogue years and servers a search may ask, and whether a release it found may
 * be installed. The two refusal functions answer with an empty string for yes and a finished log
 * line for no, so the text is itself the verdict. They judge plain numbers and times handed in by
 * the caller, and an unset policy value lets every release through. Only usePolicyProxy has an
 * effect beyond its result.
 */
#include "flow/policyrules.h"

#include "flow/searchtexts.h"

#include <QDateTime>
#include "transfer/proxysetting.h"

QList<int> catalogueYearsToTry(int thisYear, const UpdatePolicy& policy)
{
    QList<int> years;
    for (int year : {thisYear + 1, thisYear}) {
        if (!policy.maxCatalogueYear || year <= *policy.maxCatalogueYear)
            years.append(year);
    }
    // Only a pin below this year leaves the list empty, so the pin is certain to hold a value
    // here. In 2025 a pin of 2024 gives {2024}, a pin of 2025 gives {2025} and no pin gives {2026,
    // 2025}.
    if (years.isEmpty())
        years.append(*policy.maxCatalogueYear);
    return years;
}

QStringList serverHostsToTry(const QString& configuredHost, const UpdatePolicy& policy)
{
    return policy.servers.isEmpty() ? QStringList{configuredHost} : policy.servers;
}

QString pinnedReleaseRefusal(quint64 verifiedRelease, const UpdatePolicy& policy)
{
    if (!policy.maxRelease || (verifiedRelease != 0 && verifiedRelease <= *policy.maxRelease))
        return {};
    if (verifiedRelease == 0)
        return SearchTexts::tr("Richtlinie PinReleaseNumber (%1): ein unsigniertes Release wird nicht installiert.")
            .arg(*policy.maxRelease);
    return SearchTexts::tr("Richtlinie PinReleaseNumber: Release %1 ist verfügbar, installiert wird höchstens Release %2.")
        .arg(verifiedRelease)
        .arg(*policy.maxRelease);
}

QString deferredReleaseRefusal(quint64 release, qint64 signedAt, qint64 now, const UpdatePolicy& policy)
{
    if (!policy.deferDays)
        return {};
    if (signedAt == 0)
        return SearchTexts::tr("Richtlinie DeferDays (%1 Tage): die Signaturzeit von Release %2 ist nicht bekannt; "
                               "es wird nicht installiert.")
            .arg(*policy.deferDays)
            .arg(release);
    // Widened before multiplying, since from 24856 days on the seconds no longer fit a 32-bit int.
    // Signed at 1000000 with 7 days, a release is due at 1604800 and still refused at 1604799.
    const qint64 due = signedAt + qint64(*policy.deferDays) * 86400;
    if (now >= due)
        return {};
    const auto utc = [](qint64 seconds) {
        return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
    };
    return SearchTexts::tr("Richtlinie DeferDays: Release %1 wurde am %2 signiert und wird erst ab %3 installiert "
                           "(%4 Tage).")
        .arg(release)
        .arg(utc(signedAt), utc(due))
        .arg(*policy.deferDays);
}

QString pinnedYearLine(int year, const UpdatePolicy& policy)
{
    return SearchTexts::tr("Richtlinie PinCatalogueYear: die Infodatei %1 wird nicht geladen, höchstens %2.")
        .arg(year)
        .arg(policy.maxCatalogueYear.value_or(0));
}

bool usePolicyProxy(const UpdatePolicy& policy, QString* errorText)
{
    if (policy.proxy.isEmpty())
        return true;
    QNetworkProxy proxy;
    if (!parseProxyUrl(policy.proxy, &proxy, errorText))
        return false;
    useProxy(proxy);
    return true;
}

QString updatesDisabledText()
{
    return SearchTexts::tr("Updates werden von Ihrem Administrator verwaltet (Richtlinie UpdatesDisabled). "
                           "Es wird nichts geändert.");
}
