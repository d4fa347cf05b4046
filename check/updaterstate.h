#pragma once
#include "stagedfiles.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QStringList>
#include <QTextEdit>

// The lasting state of the main window that the update check and the installation work on.
// The window owns it; the widgets belong to the window's widget tree.
struct UpdaterState {
    QJsonDocument catalogue;
    QJsonArray components;
    QSet<int> snapshotComponents;
    QMap<QCheckBox*, int> componentBoxMap;
    QPointer<QTextEdit> logView;
    QPointer<QComboBox> editionSelector;
    QPointer<QCheckBox> bit64CheckBox;
    QPointer<QProgressBar> mainProgressBar;
    QPointer<QPushButton> updateButton;
    QPointer<QPushButton> searchButton;
    QPointer<QCheckBox> betaCheckBox;
    bool snapshotBeta = false;
    int snapshotEdition = 0;
    StagedFileMap stagedFileMap;
    StagingFile stagingFile;
    int catalogueYear = 0;
    quint32 callerProcessId = 0;
    bool exeOrDllFlag = false;
    QStringList folderList; // the missing folders the last search recorded
    bool offlineLoaded = false;
    QString offlineArchivePath;
    int mode = 2;
    int installedEdition = -1;
    QMap<int, bool> execOsMap;
    quint64 verifiedRelease = 0; // release number of the loaded catalogue's signed statement; 0: unsigned

    // From the process (or a test's start-up context).
    QString executableFolder;
    QString serverHost;
    QString helpHost;
    QPointer<QWidget> window; // parent of message boxes and progress dialogs

    // The installation this updater serves: the parent of its folder (grandparent in mode 3),
    // canonical, with "/" separators and a trailing "/"; empty when it does not exist.
    QString installationFolder() const;
};
