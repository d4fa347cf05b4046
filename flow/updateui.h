#pragma once
#include "core/logline.h"

#include <QList>
#include <QMap>
#include <QString>

class QUrl;
class TransferWait;
struct RunOutcome;

// What the user has chosen for the update, read when a search or an installation starts.
struct UserChoice {
    QList<int> components;   // indices of the checked components, ascending
    int edition = 0;         // 0 when no edition is chosen
    bool bit64 = false;
    bool beta = false;
    bool betaLocked = false; // a beta installation: the option cannot be unchecked
    // The exec components as the list was built (componentDefaults): true when their system list
    // names this system alone; a specific one then wins over the generic ones.
    QMap<int, bool> execOsMap;
};

// Every question and notice of the update flow. A rule that answers them without a person
// switches over this enum without a default, so that the compiler names a message it misses.
enum class MessageId {
    AnotherRun,         // notice: another run holds the installation
    LockRefused,        // notice: the installation's lock file cannot be used
    OfflineArchive,     // notice: the offline archive could not be opened or read
    ArchiveStatement,   // notice: the offline archive's signed statement was not accepted
    TypeConflict,       // notice: two chosen components of one type
    SearchResult,       // notice: the search's result
    BetaConfirmation,   // question: go on with the beta version
    SettingsChanged,    // notice: the choice differs from the last search's
    CallerRunning,      // notice: close Kontovia, then OK
    CallerStillRunning, // question: go on although Kontovia still runs
    ConfirmYear,        // question: start the update of the catalogue's year
    ConfirmStart,       // question: start the update
    RenameDataFolder,   // question: rename the data folder for the new edition
    BothDataFolders,    // question: both data folders exist; go on without renaming
    RenameFailed,       // question: renaming failed; go on without it
    RestartElevated,    // question: start again with elevated rights
    RestartFailed,      // notice: the elevated restart could not be started
    InstallResult,      // notice: the installation's result
    ManagedByPolicy,    // notice: the administrator's policy turned updates off
};

// The message's stable name ("confirmStart", "restartElevated", ...), for logs and reports.
QString messageIdName(MessageId id);

// A question or notice of the update flow.
struct UserMessage {
    enum class Buttons { Ok, YesNo };
    MessageId id = MessageId::SearchResult;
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
    virtual void showLog(const LogText& log) = 0;

    virtual void setProgressVisible(bool visible) = 0;
    // value of maximum steps (the entries searched, the files written); while bodies arrive the
    // search also gives the parts of a step between two whole ones.
    virtual void setProgress(double value, int maximum) = 0;

    virtual void setSearchEnabled(bool enabled) = 0;
    virtual void setUpdateEnabled(bool enabled) = 0;

    virtual Answer show(const UserMessage& message) = 0;
    // The result of a step that ended well, as its boxes (resultMessages in flow/runoutcome.h).
    virtual void showOutcome(const RunOutcome& outcome);
    virtual void openUrl(const QUrl& url) = 0;

    // How the flow's downloads wait; null: in an event loop, without a window.
    virtual TransferWait* transferWait() = 0;
};

// A Yes/No question; true for Yes.
bool askYes(UpdateUi& ui, MessageId id, const QString& title, const QString& text);
// A notice with an OK button.
void inform(UpdateUi& ui, MessageId id, const QString& title, const QString& text);
