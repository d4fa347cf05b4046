/*
 * A repeating timer keeps firing inside the nested event loop of a modal dialog, so the script can
 * act while the code that opened the dialog is still blocked. Each tick handles at most one
 * dialog: it records what is shown, matches it with the front of one shared queue of steps, and
 * closes it. Message boxes and file dialogs draw on that same queue, so steps must be added in the
 * order the dialogs will appear.
 */
#include "modalscript.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTextDocument>
#include <QTextDocumentFragment>

ModalScript::ModalScript(QObject* parent) : QObject(parent)
{
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &ModalScript::poll);
    timer.start();
}

ModalScript::~ModalScript() = default;

ModalScript& ModalScript::add(Answer answer, const QString& path)
{
    answers.append(Step{answer, path});
    return *this;
}

QStringList ModalScript::titles() const
{
    QStringList result;
    for (const Seen& box : boxes)
        result << box.title;
    return result;
}

QStringList ModalScript::texts() const
{
    QStringList result;
    for (const Seen& box : boxes)
        result << box.text;
    return result;
}

void ModalScript::poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        Seen seen;
        const bool isQuestion = box->standardButtons() & QMessageBox::Yes;
        seen.kind = isQuestion ? QStringLiteral("question") : QStringLiteral("information");
        seen.title = box->windowTitle();
        seen.text = box->text();
        // As QLabel decides: automatic text is HTML when it looks like HTML.
        const bool html = box->textFormat() == Qt::RichText
                          || (box->textFormat() == Qt::AutoText && Qt::mightBeRichText(box->text()));
        // With automatic format, "Delete <b>a.txt</b>?" is recorded here as "Delete a.txt?", while
        // text keeps the markup.
        seen.shown = html ? QTextDocumentFragment::fromHtml(box->text()).toPlainText() : box->text();
        for (QAbstractButton* button : box->buttons())
            seen.buttons << button->text();
        boxes.append(seen);
        // The fallback when no step fits: No for a box that offers Yes, otherwise OK. A file step
        // met here is used up and counted as unexpected.
        QMessageBox::StandardButton press = isQuestion ? QMessageBox::No : QMessageBox::Ok;
        if (answers.isEmpty()) {
            ++unexpectedCount;
        } else {
            const Step step = answers.takeFirst();
            if (step.answer == Answer::Yes)
                press = QMessageBox::Yes;
            else if (step.answer == Answer::No)
                press = QMessageBox::No;
            else if (step.answer == Answer::Ok)
                press = QMessageBox::Ok;
            else
                ++unexpectedCount;
        }
        // A box without the chosen button, such as an OK-only box met by a Yes step, is rejected
        // so that its caller can go on.
        if (QAbstractButton* button = box->button(press))
            button->click();
        else
            box->reject();
        return;
    }
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
        Seen seen;
        seen.kind = QStringLiteral("file");
        seen.title = dialog->windowTitle();
        seen.text = dialog->nameFilters().join(QLatin1String(";;"));
        boxes.append(seen);
        // Unlike a message box, a file dialog leaves a step of another kind in the queue for the
        // next box.
        if (!answers.isEmpty() && answers.first().answer == Answer::File) {
            const QString path = answers.takeFirst().path;
            dialog->selectFile(path);
            if (auto* edit = dialog->findChild<QLineEdit*>())
                edit->setText(path);
            // accept() is protected in QFileDialog, but as a slot it can be invoked by name.
            QMetaObject::invokeMethod(dialog, "accept");
        } else {
            if (answers.isEmpty() || answers.first().answer != Answer::CancelFile)
                ++unexpectedCount;
            else
                answers.takeFirst();
            dialog->reject();
        }
    }
}
