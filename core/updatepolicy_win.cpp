#include "core/updatepolicy.h"

#include <QSettings>

namespace {
// Group Policy and Intune write here; only administrators may. The user's own hive is never read.
const char* const policyKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Kontovia\\Update";
}

QString updatePolicyLocation()
{
    return QString::fromLatin1(policyKey);
}

UpdatePolicy readUpdatePolicy()
{
    // The 64-bit view: the one the ADMX template's values land in on a 64-bit Windows.
    QSettings settings(QString::fromLatin1(policyKey), QSettings::Registry64Format);
    QMap<QString, QVariant> values;
    for (const QString& name : settings.childKeys())
        values.insert(name, settings.value(name));
    return updatePolicyFromValues(values, updatePolicyLocation());
}
