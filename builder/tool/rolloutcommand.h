#pragma once
#include <QString>

#include <functional>
#include <optional>

// kv_update_builder --set-rollout PERCENT --target DIR --sign-key KEY: re-signs the share of the
// release being rolled out in the year folder DIR without rebuilding it (packages/rolloutpublish.h).
// Returns the exit status: 0 done, 1 the folder has no rollout or a file cannot be written,
// 2 a usage error.
struct SetRolloutCommand {
    QString percent;
    QString targetFolder;
    QString keyPath;                     // --sign-key, else KV_SIGN_KEY
    std::optional<QString> rolloutDays;  // --rollout-expires-in-days
    std::optional<QString> statementDays; // --expires-in-days: of "info_v2.sig" at 100 %
};
int setRollout(const SetRolloutCommand& command, const std::function<void(const QString&)>& print);

// The number of days an option gives (1 or more), or the default; false after printing a usage line.
bool daysOption(const std::optional<QString>& value, int defaultDays, const QString& name, int* days,
                const std::function<void(const QString&)>& print);
