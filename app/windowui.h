#pragma once
#include "app/windowcontrols.h"
#include "flow/updateui.h"
#include "app/progressdialog.h"

#include <QPointer>

class QWidget;

// The update flow's user side in the main window: the choice read from its controls, the log
// view, progress bar and buttons driven, questions and notices as message boxes parented to the
// window, and downloads waiting in an off-screen progress dialog centred on it.
class WindowUi final : public UpdateUi
{
public:
    WindowUi(QWidget* window, WindowControls& controls);

    UserChoice choice() const override;
    void clearLog() override;
    void showLog(const LogText& log) override;
    void setProgressVisible(bool visible) override;
    void setProgress(double value, int maximum) override;
    void setSearchEnabled(bool enabled) override;
    void setUpdateEnabled(bool enabled) override;
    Answer show(const UserMessage& message) override;
    void openUrl(const QUrl& url) override;
    TransferWait* transferWait() override;

private:
    QPointer<QWidget> window;
    WindowControls& controls;
    DialogTransferWait transfers;
};
