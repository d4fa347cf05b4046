#pragma once
#include "updaterstate.h"

#include <QByteArray>
#include <QString>

// One file of the update server's folder for the state's catalogue year, fetched by a fresh
// downloader behind the off-screen progress dialog.
struct ServerFile {
    bool ok = false;
    QByteArray body;
    QString url;
    QString errorText; // the downloader's text; empty after the time limit
};

ServerFile fetchServerFile(const UpdaterState& state, const QString& caption, const QString& fileName);
