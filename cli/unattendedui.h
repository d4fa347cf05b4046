#pragma once
#include "check/updateui.h"
#include "cli/runoutput.h"

#include <QSet>

// The flow's user side without a person. The choice is fixed before the run; every question and
// notice is answered by a rule keyed by its identifier, printed, and remembered as what it says
// about the run's outcome.
class UnattendedUi final : public UpdateUi
{
public:
    struct Outcome {
        bool searchFinished = false;
        bool installed = false;
        bool applicationRunning = false;
        bool rightsMissing = false;
        bool failed = false;
    };

    UnattendedUi(RunOutput& output, const UserChoice& choice, bool migrateDataFolder);

    UserChoice choice() const override { return userChoice; }
    void clearLog() override {}
    void showLog(const QString& html) override;
    void setProgressVisible(bool visible) override;
    void setProgress(int value, int maximum) override { output.progress(value, maximum); }
    void setSearchEnabled(bool) override {}
    void setUpdateEnabled(bool enabled) override { updateEnabled = enabled; }
    Answer show(const UserMessage& message) override;
    void openUrl(const QUrl& url) override;
    TransferWait* transferWait() override { return downloadWait; }
    // How the flow's downloads wait; null: in a plain event loop.
    void setTransferWait(TransferWait* wait) { downloadWait = wait; }

    const Outcome& outcome() const { return result; }
    bool updateAllowed() const { return updateEnabled; }

private:
    RunOutput& output;
    const UserChoice userChoice;
    const bool migrateDataFolder;
    bool updateEnabled = false;
    Outcome result;
    QString lastShown;
    QSet<QString> shownResults;
    TransferWait* downloadWait = nullptr;
};
