#include "flow/policyrules.h"

#include "flow/searchtexts.h"
#include "transfer/proxysetting.h"

QList<int> catalogueYearsToTry(int thisYear, const UpdatePolicy& policy)
{
    QList<int> years;
    for (int year : {thisYear + 1, thisYear}) {
        if (!policy.maxCatalogueYear || year <= *policy.maxCatalogueYear)
            years.append(year);
    }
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
