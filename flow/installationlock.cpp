/*
 * Takes the installation's lock by polling: lockInstallation tries the lock file again and again
 * until it is held, proves unusable or the wait runs out. Being refused and running out of time
 * are shown through the UI here, while an unavailable lock leaves only a debug line. The waiting
 * line goes to the caller's callback at most once, after the first failed attempt, with the holder
 * looked up at that moment.
 */
#include "flow/installationlock.h"

#include "flow/flowlogging.h"
#include "flow/searchtexts.h"
#include "flow/updateui.h"

#include <QDeadlineTimer>
#include <QThread>

namespace {

constexpr int retryMs = 100;

QString seconds(int waitMs)
{
    // Rounds up to whole seconds, so a short wait is not shown as 0: 1500 gives 2499 / 1000 = 2,
    // and 10000 stays 10.
    return QString::number((waitMs + 999) / 1000);
}

} // namespace

QString installationLockPath(const QString& installationFolder)
{
    // Joined without a separator, so the folder must already end in one; otherwise the lock file
    // lands beside the folder under a run-together name.
    return installationFolder + QLatin1String("kv_updater_2.lock");
}

QString installationLockWaitingText(int waitMs, const FileLockHolder& holder)
{
    QString text = SearchTexts::tr("Eine andere Aktualisierung dieser Installation läuft; es wird bis zu %1 Sekunden "
                                   "gewartet.")
                       .arg(seconds(waitMs));
    if (holder.pid <= 0)
        return text;
    QString process = SearchTexts::tr("Prozess %1").arg(holder.pid);
    if (!holder.program.isEmpty())
        process += QStringLiteral(" (%1)").arg(holder.program);
    // Both values go in with one arg call, so a "%2" inside the program name is not taken for a
    // placeholder.
    if (!holder.user.isEmpty())
        process = SearchTexts::tr("%1, Benutzer %2").arg(process, holder.user);
    return text + QLatin1Char(' ') + SearchTexts::tr("Inhaber der Sperre: %1.").arg(process);
}

InstallationLockResult lockInstallation(FileLock& lock, const QString& installationFolder, int waitMs, UpdateUi& ui,
                                        const std::function<void(const QString& line)>& waiting)
{
    if (installationFolder.isEmpty())
        return InstallationLockResult::NotLocked;
    const QString path = installationLockPath(installationFolder);
    // Clamped because Qt takes -1 as a deadline that never expires; 0 means a single attempt.
    const QDeadlineTimer deadline(qMax(0, waitMs));
    bool told = false;
    for (;;) {
        QString errorText;
        const FileLock::Result result = lock.tryLock(path, &errorText);
        if (result == FileLock::Result::Locked)
            return InstallationLockResult::Locked;
        if (result == FileLock::Result::Unavailable) {
            // Such a run cannot write the installation either; its elevated restart takes the lock.
            qCDebug(kvFlow).noquote() << "no installation lock:" << path << errorText;
            return InstallationLockResult::NotLocked;
        }
        if (result == FileLock::Result::Refused) {
            inform(ui, MessageId::LockRefused, SearchTexts::tr("Fehler:"),
                   SearchTexts::tr("Die Sperrdatei der Installation kann nicht verwendet werden: %1")
                       .arg(errorText));
            return InstallationLockResult::Refused;
        }
        // Tested after the attempt, so even a wait of 0 tries once.
        if (deadline.hasExpired())
            break;
        if (!told && waiting) {
            waiting(installationLockWaitingText(waitMs, fileLockHolder(path)));
            told = true;
        }
        // The last pause shrinks to the time left (30 ms left sleeps 30, not 100), giving one more
        // attempt at the deadline; the minimum of 1 keeps the loop from spinning.
        QThread::msleep(ulong(qMin<qint64>(retryMs, qMax<qint64>(1, deadline.remainingTime()))));
    }
    inform(ui, MessageId::AnotherRun, SearchTexts::tr("Info:"),
           SearchTexts::tr("Für diese Installation läuft bereits eine andere Aktualisierung; sie ist nach %1 Sekunden "
                           "Wartezeit noch nicht beendet. Bitte versuchen Sie es später erneut.")
               .arg(seconds(waitMs)));
    return InstallationLockResult::Busy;
}
