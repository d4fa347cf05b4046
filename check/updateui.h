#pragma once
#include <QList>
#include <QString>

class QUrl;
class TransferWait;

// What the user has chosen for the update, read when a search or an installation starts.
struct UserChoice {
    QList<int> components;   // indices of the checked components, ascending
    int edition = 0;         // 0 when no edition is chosen
    bool bit64 = false;
    bool beta = false;
    bool betaLocked = false; // a beta installation: the option cannot be unchecked
};

// A question or notice of the update flow. The identifier is stable, so that a run without a
// person can answer each question by a rule.
struct UserMessage {
    enum class Buttons { Ok, YesNo };
    QString id;
    QString title;
    QString text;
    Buttons buttons = Buttons::Ok;
};

// The user's side of the update flow. The window implements it with its widgets and message
// boxes; tests and runs without a window implement it with scripts.
class UpdateUi
{
public:
    enum class Answer { Ok, Yes, No };

    virtual ~UpdateUi() = default;

    virtual UserChoice choice() const = 0;

    virtual void clearLog() = 0;
    // Shows the log lines of a finished step; hidden when there are none.
    virtual void showLog(const QString& html) = 0;

    virtual void setProgressVisible(bool visible) = 0;
    virtual void setProgress(int value, int maximum) = 0;

    virtual void setSearchEnabled(bool enabled) = 0;
    virtual void setUpdateEnabled(bool enabled) = 0;

    virtual Answer show(const UserMessage& message) = 0;
    virtual void openUrl(const QUrl& url) = 0;

    // How the flow's downloads wait; null: in an event loop, without a window.
    virtual TransferWait* transferWait() = 0;
};

// A Yes/No question; true for Yes.
bool askYes(UpdateUi& ui, const QString& id, const QString& title, const QString& text);
// A notice with an OK button.
void inform(UpdateUi& ui, const QString& id, const QString& title, const QString& text);
