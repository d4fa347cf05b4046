#pragma once
#include "flow/updaterstate.h"

class UpdateUi;

#include <QByteArray>
#include <QString>

// One file of the update server's folder for the state's catalogue year, fetched by a fresh
// downloader on the state's shared connection, waiting as the user's side does.
struct ServerFile {
    bool ok = false;
    QByteArray body;
    QString url;
    QString errorText; // the downloader's text, with the certificate errors, or the time limit's
    int httpStatus = 0; // of the server's answer; 0: none came
};

struct DownloadSettings;

// How a file of the year folder is fetched; maxBodySize: the largest body this kind of file may
// have, a larger one fails the fetch.
DownloadSettings serverFileSettings(const UpdaterState& state, UpdateUi& ui, const QString& caption,
                                    const QString& fileName, qint64 maxBodySize);


ServerFile fetchServerFile(const UpdaterState& state, UpdateUi& ui, const QString& caption,
                           const QString& fileName, qint64 maxBodySize);
