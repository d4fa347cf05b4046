#include "app/windowui.h"

#include "app/editionlist.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include <algorithm>

WindowUi::WindowUi(QWidget* window, WindowControls& controls)
    : window(window), controls(controls), transfers(window, DialogTransferWait::Placement::OffScreen)
{
}

UserChoice WindowUi::choice() const
{
    UserChoice choice;
    for (auto it = controls.componentBoxMap.cbegin(); it != controls.componentBoxMap.cend(); ++it) {
        if (it.key()->isChecked())
            choice.components.append(it.value());
    }
    std::sort(choice.components.begin(), choice.components.end());
    choice.edition = controls.editionSelector ? currentEdition(controls.editionSelector) : 0;
    choice.bit64 = controls.bit64CheckBox && controls.bit64CheckBox->isChecked();
    choice.beta = controls.betaCheckBox && controls.betaCheckBox->isChecked();
    choice.betaLocked = controls.betaCheckBox && !controls.betaCheckBox->isEnabled();
    choice.execOsMap = controls.execOsMap;
    return choice;
}

void WindowUi::clearLog()
{
    if (controls.logView)
        controls.logView->clear();
}

void WindowUi::showLog(const LogText& log)
{
    if (!controls.logView)
        return;
    const QString html = logHtml(log);
    controls.logView->setHtml(html);
    controls.logView->setVisible(!html.isEmpty());
}

void WindowUi::setProgressVisible(bool visible)
{
    if (controls.mainProgressBar)
        controls.mainProgressBar->setVisible(visible);
}

void WindowUi::setProgress(double value, int maximum)
{
    QProgressBar* bar = controls.mainProgressBar;
    if (!bar)
        return;
    // A bar of few steps shows the parts between them too: at least a thousand units in all.
    const int scale = maximum > 0 ? qMax(1, 1000 / maximum) : 1;
    const int range = maximum * scale;
    const int shown = int(qBound(0.0, value, double(qMax(maximum, 0))) * scale);
    if (bar->maximum() == range && bar->value() == shown)
        return;
    bar->setRange(0, range);
    bar->setValue(shown);
    // The flow runs in the window's thread: without a repaint the bar would not move until it ends.
    bar->repaint();
}

void WindowUi::setSearchEnabled(bool enabled)
{
    if (controls.searchButton)
        controls.searchButton->setEnabled(enabled);
}

void WindowUi::setUpdateEnabled(bool enabled)
{
    if (controls.updateButton)
        controls.updateButton->setEnabled(enabled);
}

UpdateUi::Answer WindowUi::show(const UserMessage& message)
{
    const bool question = message.buttons == UserMessage::Buttons::YesNo;
    QMessageBox box(question ? QMessageBox::Question : QMessageBox::Information, message.title, message.text,
                    question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, window);
    // The flow's texts are plain text, as the command line prints them, and may hold outside text
    // (a catalogue's type, a path, a system's error): a box must not take one for HTML.
    box.setTextFormat(Qt::PlainText);
    box.exec();
    if (!question)
        return Answer::Ok;
    return box.standardButton(box.clickedButton()) == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

void WindowUi::openUrl(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

TransferWait* WindowUi::transferWait()
{
    // Stays owned by this object, so callers must neither delete it nor keep it longer.
    return &transfers;
}
