#pragma once
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

// Answers the modal message boxes and file dialogs that the code under test opens, in order,
// and records what each one showed. Progress dialogs are left alone.
class ModalScript : public QObject
{
    Q_OBJECT
public:
    enum class Answer { Yes, No, Ok, File, CancelFile };

    struct Seen {
        QString kind;     // "question", "information", "file"
        QString title;
        QString text;
        QString shown;    // the text as the box shows it: its markup rendered away when it takes it as HTML
        QStringList buttons;
    };

    explicit ModalScript(QObject* parent = nullptr);
    ~ModalScript() override;

    ModalScript& yes() { return add(Answer::Yes); }
    ModalScript& no() { return add(Answer::No); }
    ModalScript& ok() { return add(Answer::Ok); }
    ModalScript& file(const QString& path) { return add(Answer::File, path); }
    ModalScript& cancelFile() { return add(Answer::CancelFile); }

    const QList<Seen>& seen() const { return boxes; }
    QStringList titles() const;
    QStringList texts() const;
    // Boxes that appeared with no answer left; each was closed with No/OK/Cancel so the run ends.
    int unexpected() const { return unexpectedCount; }
    int remaining() const { return answers.size(); }

private:
    struct Step {
        Answer answer;
        QString path;
    };
    ModalScript& add(Answer answer, const QString& path = QString());
    void poll();

    QList<Step> answers;
    QList<Seen> boxes;
    int unexpectedCount = 0;
    QTimer timer;
};
