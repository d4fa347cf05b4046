/*
 * Keeps one text per installation folder in the machine-wide registry, in a value named by a hash
 * of the folder. Locating, reading and writing each ask testStateFolder() first; a non-empty
 * answer sends all three to the same file instead.
 */
#include "flow/systemstate.h"

#include "core/sha256.h"

#include <QSettings>

namespace {

// Only administrators may write here; the user's own hive is never read.
const char* const stateKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kontovia\\Update\\ReleaseState";

QString valueName(const QString& installationFolder)
{
    // Eight digest bytes give 16 hex digits, so the name holds no slash, which QSettings would
    // take for a subkey. The folder's exact spelling counts: a different case names another value.
    Sha256 hash;
    hash.addData(installationFolder.toUtf8());
    return QString::fromLatin1(hash.result().left(8).toHex());
}

} // namespace

QString systemStateLocation(const QString& installationFolder)
{
    const QString folder = testStateFolder();
    if (!folder.isEmpty())
        return systemStateFile(folder, installationFolder);
    return QString::fromLatin1(stateKey) + QLatin1Char('\\') + valueName(installationFolder);
}

QByteArray readSystemState(const QString& installationFolder)
{
    const QString folder = testStateFolder();
    if (!folder.isEmpty())
        return readSystemStateFile(systemStateFile(folder, installationFolder));
    // The 64-bit view, whichever program reads it.
    QSettings settings(QString::fromLatin1(stateKey), QSettings::Registry64Format);
    // A value that does not exist reads as empty bytes.
    return settings.value(valueName(installationFolder)).toString().toUtf8();
}

bool writeSystemState(const QString& installationFolder, const QByteArray& text, QString* errorText)
{
    const QString folder = testStateFolder();
    if (!folder.isEmpty())
        return writeSystemStateFile(systemStateFile(folder, installationFolder), text, errorText);
    QSettings settings(QString::fromLatin1(stateKey), QSettings::Registry64Format);
    settings.setValue(valueName(installationFolder), QString::fromUtf8(text));
    // setValue() only queues the change; a refused write shows in status() after sync().
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        *errorText = QStringLiteral("%1 cannot be written (the run is not elevated)").arg(QString::fromLatin1(stateKey));
        return false;
    }
    return true;
}
