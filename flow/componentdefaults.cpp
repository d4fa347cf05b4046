#include "flow/componentdefaults.h"

#include "core/oskeys.h"
#include "flow/flowlogging.h"

#include <QCoreApplication>

ComponentDefaults componentDefaults(const QVector<CatalogueComponent>& components, int certificateFlag,
                                    const QString& simulatedKey)
{
    ComponentDefaults defaults;
    int elsterCount = 0;
    int lastElster = -1;
    for (int j = 0; j < components.size(); ++j) {
        const CatalogueComponent& component = components.at(j);
        const QString& os = component.os;
        const QString& type = component.type;
        bool generic = false;
        if (!osListApplies(os, simulatedKey, &generic)) {
            qCDebug(kvFlow) << "OS not found" << os << type;
            continue;
        }
        if (type == QLatin1String("exec")) {
            const int items = os.split(QLatin1Char(';'), Qt::SkipEmptyParts).size();
            // Under a simulated key the generic flag is never set, so a one-key list counts as specific.
            defaults.execOsMap[j] = items == 1 && !generic;
            qCDebug(kvFlow) << "OS" << os << defaults.execOsMap[j];
        }
        if (component.beta)
            defaults.anyBeta = true;
        if (component.bit64)
            defaults.any64 = true;
        else
            defaults.any32 = true;

        ComponentDefault entry;
        entry.index = j;
        entry.checked = component.preselected;
        entry.enabled = !component.locked;
        if (type == QLatin1String("elster")) {
            ++elsterCount;
            lastElster = defaults.components.size();
            if (certificateFlag != -1)
                entry.checked = component.cert == (certificateFlag == 1);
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
    if (elsterCount == 1)
        defaults.components[lastElster].checked = true;
    return defaults;
}

SettingDefaults settingDefaults(const ComponentDefaults& components, int betaFlag, bool bit64,
                                std::optional<bool> betaAllowed)
{
    SettingDefaults settings;
    if (components.anyBeta) {
        settings.betaOffered = true;
        settings.betaChecked = betaFlag != -1 && betaFlag != 0;
        settings.betaEnabled = betaFlag != 1;
    }
    if (betaAllowed == false) {
        settings.betaChecked = false;
        settings.betaEnabled = false;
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

QString componentBoxText(const CatalogueComponent& component)
{
    double size = double(component.size) / 1000.0;
    QString unit = QStringLiteral("kB");
    // Exactly 1,000,000 bytes still shows as 1000 kB, while 1,234,567 bytes becomes 1.23457 MB
    // with the six significant digits used below.
    if (size > 1000) {
        size /= 1000.0;
        unit = QStringLiteral("MB");
    }
    // The window's translation context: the text is its check box's.
    return QCoreApplication::translate("MainWindow", "%1: Version: %2 Datei(en): %3 Größe (%4): %5")
        .arg(component.name, component.version, QString::number(component.count),
             unit, QString::number(size, 'g', 6));
}
