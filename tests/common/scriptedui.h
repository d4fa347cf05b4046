#pragma once
#include "flow/updateui.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

// The update flow's user side without a window: answers the questions in the order given,
// records every message, the log, the buttons' states and the pages opened. The record keeps
// the words of ModalScript, so tests read the same way with real boxes and without.
class ScriptedUi : public UpdateUi
{
public:
    struct Seen {
        QString kind; // "question" or "information"
        MessageId id;
        QString title;
        QString text;
    };
    struct Progress {
        double value;
        int maximum;
    };
    struct Opened {
        QUrl url;
        int messagesBefore; // how many messages had been answered when the page opened
    };

    ScriptedUi& yes() { return add(Answer::Yes); }
    ScriptedUi& no() { return add(Answer::No); }
    ScriptedUi& ok() { return add(Answer::Ok); }

    const QList<Seen>& seen() const { return messages; }
    QStringList titles() const;
    QStringList texts() const;
    QList<MessageId> ids() const;
    // Messages that came with no answer left, whose answer did not fit their buttons, or whose
    // buttons are not those of their kind; each was answered No (a question) or OK so that the run
    // ends.
    int unexpected() const { return unexpectedCount; }
    int remaining() const { return answers.size(); }
    // Forgets the messages seen, the answers left and the unexpected ones, as a new ModalScript
    // does before the next click; the choice, the log and the buttons stay as the last run left them.
    void forgetMessages();

    UserChoice userChoice;
    LogText log;             // the last log shown; empty after clearLog()
    bool logVisible = false;
    bool progressVisible = false;
    bool searchEnabled = true;
    bool updateEnabled = false;
    QList<Opened> opened;
    QList<Progress> progress; // every step the bar was told, in order
    // The user's part while a message is shown, before it is answered (closing a program, say).
    std::function<void(const UserMessage&)> whileShown;

    UserChoice choice() const override { return userChoice; }
    void clearLog() override { log.clear(); }
    void showLog(const LogText& shown) override;
    void setProgressVisible(bool visible) override { progressVisible = visible; }
    void setProgress(double value, int maximum) override { progress.append(Progress{value, maximum}); }
    void setSearchEnabled(bool enabled) override { searchEnabled = enabled; }
    void setUpdateEnabled(bool enabled) override { updateEnabled = enabled; }
    Answer show(const UserMessage& message) override;
    void openUrl(const QUrl& url) override { opened.append(Opened{url, int(messages.size())}); }
    TransferWait* transferWait() override { return nullptr; }

    // The log as plain text, one line per entry.
    QStringList logLines() const;
    // The error lines of the log (those the window shows red), as plain text.
    QStringList errorLines() const;

private:
    ScriptedUi& add(Answer answer)
    {
        answers.append(answer);
        return *this;
    }

    QList<Answer> answers;
    QList<Seen> messages;
    int unexpectedCount = 0;
};
