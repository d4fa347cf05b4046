#include "flow/systemstate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString stateFolder()
{
    const QString folder = testStateFolder();
    return folder.isEmpty() ? QStringLiteral(KV_STATE_FOLDER) : folder;
}

// Only root, or the account the updater runs as, may have written it, as for the policy file: a
// copy that another user could change would be that user's.
bool trusted(const QString& path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    return (status.st_uid == 0 || status.st_uid == ::geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

QString systemStateLocation(const QString& installationFolder)
{
    return systemStateFile(stateFolder(), installationFolder);
}

QByteArray readSystemState(const QString& installationFolder)
{
    const QString path = systemStateLocation(installationFolder);
    if (!trusted(stateFolder()) || !trusted(path))
        return QByteArray();
    return readSystemStateFile(path);
}

bool writeSystemState(const QString& installationFolder, const QByteArray& text, QString* errorText)
{
    const QString folder = stateFolder();
    if (!QFileInfo::exists(folder)) {
        // Made by the first run that may (root): readable by all, written by its owner only.
        if (!QDir().mkpath(folder)) {
            *errorText = QStringLiteral("cannot create %1").arg(folder);
            return false;
        }
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                          | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }
    if (!trusted(folder)) {
        *errorText = QStringLiteral("%1 belongs to another user or is writable for others").arg(folder);
        return false;
    }
    return writeSystemStateFile(systemStateLocation(installationFolder), text, errorText);
}
