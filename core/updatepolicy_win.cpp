#include "core/updatepolicy.h"

#include <QSettings>

namespace {
// Group Policy and Intune write here; only administrators may. The user's own hive is never read.
const char* const policyKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Kontovia\\Update";
}

QString updatePolicyLocation()
{
#ifdef KV_TRUSTED_KEYS_FROM_ENVIRONMENT
    // A build for tests only: a suite writes a key of its own, so that the others' runs in the same
    // Wine prefix never see its policy.
    const QString key = qEnvironmentVariable("KV_POLICY_KEY");
    if (!key.isEmpty())
        return key;
#endif
    return QString::fromLatin1(policyKey);
}

UpdatePolicy readUpdatePolicy()
{
    // The 64-bit view: the one the ADMX template's values land in on a 64-bit Windows.
    QSettings settings(updatePolicyLocation(), QSettings::Registry64Format);
    QMap<QString, QVariant> values;
    for (const QString& name : settings.childKeys())
        values.insert(name, settings.value(name));
    return updatePolicyFromValues(values, updatePolicyLocation());
}
