/*
 * Turns the text options of a share change into checked values, hands them to changeRolloutShare
 * and prints one line for the outcome. Share, required paths, day counts and key are checked in
 * that order, so a bad option returns 2 before changeRolloutShare is called. Both functions report
 * through the print callback, which leaves the destination of the text to the caller.
 */
#include "builder/tool/rolloutcommand.h"

#include "builder/rolloutpublish.h"

#include <QDateTime>
#include <QDir>

namespace {

QString untilText(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

} // namespace

// The default is stored first, so a missing option succeeds without parsing. After a false return
// *days holds the rejected number, or 0 where the text was no number, and must not be used.
bool daysOption(const std::optional<QString>& value, int defaultDays, const QString& name, int* days,
                const std::function<void(const QString&)>& print)
{
    *days = defaultDays;
    if (!value)
        return true;
    bool ok = false;
    *days = value->toInt(&ok);
    if (ok && *days >= 1)
        return true;
    print(QStringLiteral("%1 needs a positive number").arg(name));
    return false;
}

int setRollout(const SetRolloutCommand& command, const std::function<void(const QString&)>& print)
{
    quint16 share = 0;
    if (!parseRolloutPercent(command.percent, &share)) {
        print(QStringLiteral("--set-rollout needs a share from 0 to 100 (percent, at most two decimals)"));
        return 2;
    }
    if (command.targetFolder.isEmpty() || command.keyPath.isEmpty()) {
        print(QStringLiteral("--set-rollout needs --target (the year folder) and --sign-key (the release key)"));
        return 2;
    }
    int rolloutDays = 0;
    int statementDays = 0;
    // The || stops at the first bad option, so one usage line is printed even when both are wrong.
    if (!daysOption(command.rolloutDays, defaultRolloutExpiryDays, QStringLiteral("--rollout-expires-in-days"),
                    &rolloutDays, print)
        || !daysOption(command.statementDays, defaultExpiryDays, QStringLiteral("--expires-in-days"), &statementDays,
                       print))
        return 2;
    ReleaseSigningKey key;
    QString error;
    if (!key.load(command.keyPath, &error)) {
        print(error);
        return 2;
    }
    // One reading of the clock serves both expiry times.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QString folder = QDir::fromNativeSeparators(command.targetFolder);
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    ShareChange change;
    // The cast comes before the multiplication: 24856 days are 2147558400 seconds, more than a
    // 32-bit int holds.
    if (!changeRolloutShare(key, folder, share, now + qint64(rolloutDays) * 86400, now + qint64(statementDays) * 86400,
                            &change, &error)) {
        print(QStringLiteral("error: ") + error);
        return 1;
    }
    if (change.completed) {
        print(QStringLiteral("release %1: rolled out to every machine (was %2); info_v2.bin names it, valid until %3")
                  .arg(change.release)
                  .arg(rolloutShareText(change.previousShare), untilText(change.expiresAt)));
    } else {
        print(QStringLiteral("release %1: share %2 (was %3), sequence %4, valid until %5")
                  .arg(change.release)
                  .arg(rolloutShareText(change.share), rolloutShareText(change.previousShare))
                  .arg(change.sequence)
                  .arg(untilText(change.expiresAt)));
    }
    return 0;
}
