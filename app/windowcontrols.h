#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QMap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>

// The main window's controls that the update flow reads and drives, through WindowUi.
// They belong to the window's widget tree.
struct WindowControls {
    QMap<QCheckBox*, int> componentBoxMap; // every component's box, hidden ones too
    QPointer<QTextEdit> logView;
    QPointer<QComboBox> editionSelector;
    QPointer<QCheckBox> bit64CheckBox;
    QPointer<QProgressBar> mainProgressBar;
    QPointer<QPushButton> updateButton;
    QPointer<QPushButton> searchButton;
    QPointer<QCheckBox> betaCheckBox;
    QMap<int, bool> execOsMap; // the exec components' system match, as the list was built (UserChoice)
};
