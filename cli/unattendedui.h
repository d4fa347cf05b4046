#pragma once
#include "flow/updateui.h"
#include "cli/runoutput.h"

#include <QSet>

// The flow's user side without a person. The choice is fixed before the run; every question and
// notice is answered by a rule keyed by its identifier and printed. The run's outcome is the
// flow's result, not what was shown.
class UnattendedUi final : public UpdateUi
{
public:
    UnattendedUi(RunOutput& output, const UserChoice& choice, bool migrateDataFolder);

    UserChoice choice() const override { return userChoice; }
    void clearLog() override {}
    void showLog(const LogText& log) override;
    void setProgressVisible(bool visible) override;
    // Whole steps only: the line counts entries and files.
    void setProgress(double value, int maximum) override { output.progress(int(value), maximum); }
    void setSearchEnabled(bool) override {}
    void setUpdateEnabled(bool) override {}
    Answer show(const UserMessage& message) override;
    void openUrl(const QUrl& url) override;
    TransferWait* transferWait() override { return downloadWait; }
    // How the flow's downloads wait; null: in a plain event loop.
    void setTransferWait(TransferWait* wait) { downloadWait = wait; }


private:
    RunOutput& output;
    const UserChoice userChoice;
    const bool migrateDataFolder;
    QString lastShown;
    QSet<QString> shownResults;
    TransferWait* downloadWait = nullptr;
};
