#pragma once
#include "packages/cataloguemodel.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVector>

#include <optional>

// The component list's rules without its widgets: which catalogue components apply to this system
// and how each one starts out. The window builds its check boxes from them; a run without a
// window takes the same selection.

// One component that applies to this system, in catalogue order.
struct ComponentDefault {
    int index = 0;        // the component's position in the catalogue
    bool checked = false;
    bool enabled = true;  // false: the user cannot change it (a locked component)
    bool visible = true;  // exec and updater components have no visible box
};

struct ComponentDefaults {
    QList<ComponentDefault> components;
    QMap<int, bool> execOsMap; // exec components: true when their system list names one specific system
    bool anyBeta = false;
    bool any64 = false;
    bool any32 = false;
};

// certificateFlag: the installed-version record's certificate flag (-1 unknown).
ComponentDefaults componentDefaults(const QVector<CatalogueComponent>& components, int certificateFlag,
                                    const QString& simulatedKey);

// The settings row: beta and 64-bit options as they start out.
struct SettingDefaults {
    bool betaOffered = false; // only when a component is a beta
    bool betaChecked = false;
    bool betaEnabled = true;  // false for a beta installation: it stays a beta
    bool bit64Checked = false;
    bool bit64Enabled = true; // false when the catalogue has only one of the two
};

// betaFlag and bit64: the installed-version record's values. betaAllowed: the administrator's
// policy; false takes the beta away, whatever the record says.
SettingDefaults settingDefaults(const ComponentDefaults& components, int betaFlag, bool bit64,
                                std::optional<bool> betaAllowed = std::nullopt);

// The check box text of a component: name, version, count and the size in kB or MB.
QString componentBoxText(const CatalogueComponent& component);
