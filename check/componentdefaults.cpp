/*
 * Turns the catalogue's component list into the initial state of the selection: which components
 * are listed, ticked, changeable and visible, and how the beta and 64-bit settings start.
 * componentDefaults filters by operating system and notes which kinds occur among the components
 * that remain; settingDefaults then derives the two settings from those flags, so it has to run
 * second.
 */
#include "check/componentdefaults.h"

#include "core/oskeys.h"

#include <QDebug>
#include <QJsonObject>

ComponentDefaults componentDefaults(const QJsonArray& components, int certificateFlag,
                                    const QString& simulatedKey)
{
    ComponentDefaults defaults;
    int elsterCount = 0;
    int lastElster = -1;
    for (int j = 0; j < components.size(); ++j) {
        const QJsonObject component = components.at(j).toObject();
        const QString os = component.value(QLatin1String("os")).toString();
        const QString type = component.value(QLatin1String("type")).toString().toLower();
        bool generic = false;
        if (!osListApplies(os, simulatedKey, &generic)) {
            qDebug() << "OS not found" << os << type;
            continue;
        }
        if (type == QLatin1String("exec")) {
            // Empty parts are not counted, so "a;" is still a one-key list.
            const int items = os.split(QLatin1Char(';'), Qt::SkipEmptyParts).size();
            // Under a simulated key the generic flag is never set, so a one-key list counts as specific.
            defaults.execOsMap[j] = items == 1 && !generic;
            qDebug() << "OS" << os << defaults.execOsMap[j];
        }
        if (component.value(QLatin1String("beta")).toBool())
            defaults.anyBeta = true;
        if (component.value(QLatin1String("bit64")).toBool())
            defaults.any64 = true;
        else
            defaults.any32 = true;

        ComponentDefault entry;
        entry.index = j;
        // Both keys are compared as text, so a component without them starts ticked and
        // changeable.
        entry.checked = component.value(QLatin1String("active")).toString() != QLatin1String("0");
        entry.enabled = component.value(QLatin1String("disable")).toString() != QLatin1String("1");
        if (type == QLatin1String("elster")) {
            ++elsterCount;
            // A position in defaults.components, not in the catalogue list: if component 0 was
            // skipped and component 1 lands here, this is 0 while entry.index is 1.
            lastElster = defaults.components.size();
            // With flag 1 the entries with "cert" are ticked, with 0 those without it; -1 keeps
            // the choice made by "active".
            if (certificateFlag != -1)
                entry.checked = component.value(QLatin1String("cert")).toBool() == (certificateFlag == 1);
        }
        if (type == QLatin1String("exec")) {
            entry.checked = true;
            entry.visible = false;
        } else if (type == QLatin1String("updater")) {
            entry.checked = false;
            entry.visible = false;
        }
        defaults.components.append(entry);
    }
    // A sole entry of this type is ticked whatever "active" and the certificate flag said.
    if (elsterCount == 1)
        defaults.components[lastElster].checked = true;
    return defaults;
}

SettingDefaults settingDefaults(const ComponentDefaults& components, int betaFlag, bool bit64)
{
    SettingDefaults settings;
    if (components.anyBeta) {
        settings.betaOffered = true;
        // Flag 1 gives a ticked, locked box, 2 a ticked one that can be changed, 0 and -1 an
        // unticked one that can be changed.
        settings.betaChecked = betaFlag != -1 && betaFlag != 0;
        settings.betaEnabled = betaFlag != 1;
    }
    if (!components.any64) {
        settings.bit64Checked = false;
        settings.bit64Enabled = false;
    } else if (!components.any32) {
        settings.bit64Checked = true;
        settings.bit64Enabled = false;
    } else {
        settings.bit64Checked = bit64;
    }
    return settings;
}
