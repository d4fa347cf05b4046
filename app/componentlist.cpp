#include "app/componentlist.h"

#include "app/editionlist.h"
#include "app/noticeview.h"
#include "app/windowtexts.h"
#include "flow/componentdefaults.h"
#include "core/oskeys.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

void addSeparator(QVBoxLayout* layout)
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
}

// Notices whose OS list does not apply to simulatedKey are skipped; the heading is added before
// the filter runs, so it appears even when no notice passes.
void addNotices(const UpdaterState& state, QVBoxLayout* layout, const QString& simulatedKey)
{
    layout->addWidget(new QLabel(WindowTexts::tr("<b>Info:</b>")));
    for (const CatalogueNotice& notice : state.catalogue.notices()) {
        if (!osListApplies(notice.os, simulatedKey))
            continue;
        layout->addWidget(new NoticeView(notice.info, state.helpHost));
        addSeparator(layout);
    }
}

ComponentDefaults addComponents(UpdaterState& state, WindowControls& controls, QVBoxLayout* layout,
                                const StartupValues& values)
{
    const ComponentDefaults defaults = componentDefaults(state.catalogue.components(), values.certificateFlag,
                                                         values.simulatedKey);
    for (auto it = defaults.execOsMap.cbegin(); it != defaults.execOsMap.cend(); ++it)
        controls.execOsMap[it.key()] = it.value();
    for (const ComponentDefault& entry : defaults.components) {
        const CatalogueComponent& component = state.catalogue.component(entry.index);
        auto* box = new QCheckBox(componentBoxText(component));
        controls.componentBoxMap.insert(box, entry.index);
        layout->addWidget(box);
        if (component.type != QLatin1String("exec") && !component.info.isEmpty())
            layout->addWidget(new NoticeView(component.info, state.helpHost));
        box->setChecked(entry.checked);
        if (!entry.enabled)
            box->setEnabled(false);
        if (entry.visible)
            addSeparator(layout);
        else
            box->hide();
    }
    return defaults;
}

void addSettingsRow(const UpdaterState& state, WindowControls& controls, QVBoxLayout* layout,
                    const StartupValues& values, const ComponentDefaults& components)
{
    const SettingDefaults settings = settingDefaults(components, values.betaFlag, values.bit64, state.policy.betaAllowed);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(WindowTexts::tr("Zu installierende Version (%1):").arg(state.catalogueYear)));
    if (settings.betaOffered) {
        controls.betaCheckBox = new QCheckBox(WindowTexts::tr("Beta-Version"));
        controls.betaCheckBox->setChecked(settings.betaChecked);
        if (!settings.betaEnabled)
            controls.betaCheckBox->setEnabled(false);
        row->addWidget(controls.betaCheckBox);
    }
    controls.editionSelector = new QComboBox;
    fillEditionList(controls.editionSelector, values.editionKnown, values.preselectedEdition);
    row->addWidget(controls.editionSelector);

    controls.bit64CheckBox = new QCheckBox(QStringLiteral("64Bit"));
    controls.bit64CheckBox->setChecked(settings.bit64Checked);
    controls.bit64CheckBox->setEnabled(settings.bit64Enabled);
    row->addWidget(controls.bit64CheckBox);
    row->addStretch();
    layout->addLayout(row);
    addSeparator(layout);
}

// The function is copied into the connection because a click comes long after this call, when the
// caller's ButtonActions may be gone; MainWindow::buildWindow holds it in a local variable. With
// receiver as context object the connection ends when the receiver is destroyed. An empty function
// would throw std::bad_function_call on a click.
QPushButton* addButton(QHBoxLayout* row, const QString& text, QObject* receiver,
                       const std::function<void()>& slot)
{
    auto* button = new QPushButton(text);
    QObject::connect(button, &QPushButton::clicked, receiver, [slot] { slot(); });
    row->addWidget(button);
    return button;
}

void addButtonRow(WindowControls& controls, QVBoxLayout* layout, bool catalogueMissing,
                  const ButtonActions& actions)
{
    auto* row = new QHBoxLayout;
    if (!catalogueMissing) {
        controls.searchButton = addButton(row, WindowTexts::tr("Nach Updates suchen"), actions.receiver, actions.search);
        controls.updateButton = addButton(row, WindowTexts::tr("Update starten"), actions.receiver, actions.accept);
        // Starts disabled, so a click has no effect until other code enables it.
        controls.updateButton->setEnabled(false);
    }
    addButton(row, WindowTexts::tr("Beenden"), actions.receiver, actions.close);
    addButton(row, WindowTexts::tr("Hilfe"), actions.receiver, actions.help);
    layout->addLayout(row);
    addSeparator(layout);
}
}

void buildComponentList(UpdaterState& state, WindowControls& controls, QVBoxLayout* layout,
                        const StartupValues& values, const ButtonActions& actions)
{
    if (!values.catalogueMissing) {
        addNotices(state, layout, values.simulatedKey);
        const ComponentDefaults components = addComponents(state, controls, layout, values);
        addSettingsRow(state, controls, layout, values, components);
    }
    // Created even when it is hidden further down, so controls.logView points to a view with or
    // without a catalogue.
    controls.logView = new QTextEdit;
    controls.logView->setReadOnly(true);
    controls.logView->setHtml(logHtml(values.log));
    // The log view takes the free height when shown; otherwise the stretch keeps the rows at the top.
    layout->addWidget(controls.logView, 100);
    layout->addStretch(1);
    // Shown only when no catalogue could be loaded, or an offline archive could not be staged;
    // then it names what failed.
    if (!values.catalogueMissing && !values.stagingFailed)
        controls.logView->hide();

    controls.mainProgressBar = new QProgressBar;
    controls.mainProgressBar->hide();
    layout->addWidget(controls.mainProgressBar);
    addSeparator(layout);
    addButtonRow(controls, layout, values.catalogueMissing, actions);
}
