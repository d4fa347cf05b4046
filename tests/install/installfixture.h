#pragma once
#include "app/mainwindow.h"
#include "check/stagedfiles.h"
#include "check/updaterstate.h"
#include "install/installwriter.h"

#include <QJsonObject>
#include <QStringList>
#include <QTextEdit>

// Stages an installation without a search: every file entry whose body was read from the offline
// archive is marked needed, and every folder entry gets a needed folder record.
inline void stageEverything(UpdaterState& state)
{
    for (int c = 0; c < state.components.size(); ++c) {
        const QJsonArray data = state.components.at(c).toObject().value("data").toArray();
        for (int f = 0; f < data.size(); ++f) {
            const QJsonObject entry = data.at(f).toObject();
            if (entry.value("isdir").toBool()) {
                if (!findRecord(state.stagedFileMap, QString(), c, f))
                    addRecord(state.stagedFileMap, QString(), StagedFile{0, 0, c, f, true});
            } else {
                setNeeded(state.stagedFileMap, entry.value("sha256").toString(), c, f, true);
            }
        }
    }
}

inline QStringList logLines(MainWindow& window)
{
    return window.controls().logView->toPlainText().split('\n', Qt::SkipEmptyParts);
}

