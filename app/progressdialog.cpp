#include "app/progressdialog.h"

#include "app/applogging.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QGuiApplication>
#include <QLabel>
#include <QMutexLocker>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

// The start time is set before the thread starts, so the thread never sees an unstarted clock.
CProgressDlgEx::CProgressDlgEx(QWidget* parent, CProgressThreadInfo* info, Qt::WindowFlags flags)
    : QDialog(parent, flags)
    , info(info)
{
    setWindowFlags(windowFlags() & ~Qt::WindowCloseButtonHint);
    setWindowTitle(info->title);
    buildLayout();
    info->startTime.start();
    startTicker();
}

CProgressDlgEx::~CProgressDlgEx()
{
    delete returnShortcut;
    stopThread();
}

void CProgressDlgEx::buildLayout()
{
    auto* layout = new QVBoxLayout;
    textLabel = new QLabel(info->labelText, this);
    textLabel->setMinimumWidth(info->labelMinWidth);
    layout->addWidget(textLabel);
    progressBar = new QProgressBar(this);
    // With a range of 1 to 100, QProgressBar ignores a value of 0 and keeps what it showed before.
    progressBar->setMinimum(1);
    progressBar->setMaximum(100);
    layout->addWidget(progressBar);
    if (info->cancelable) {
        cancelButton = new QPushButton(info->cancelText, this);
        cancelButton->setDefault(true);
        cancelButton->setEnabled(true);
        connect(cancelButton, &QPushButton::clicked, this, &CProgressDlgEx::cancel);
        layout->addWidget(cancelButton);
        // Return cancels from anywhere in this window, even when the button does not have the
        // focus.
        returnShortcut = new QShortcut(QKeySequence(Qt::Key_Return), this, nullptr, nullptr, Qt::WindowShortcut);
        connect(returnShortcut, &QShortcut::activated, this, &CProgressDlgEx::cancel);
    }
    setLayout(layout);
}

// Signals are connected before start(), so that neither an early value nor a quick finish is
// missed.
void CProgressDlgEx::startTicker()
{
    thread = new CProgressThread(this, info);
    connect(thread, &CProgressThread::valueChanged, this, &CProgressDlgEx::onValueChanged);
    connect(thread, &CProgressThread::labelChanged, this, &CProgressDlgEx::onLabelChanged);
    connect(thread, &QThread::finished, this, &CProgressDlgEx::onThreadFinished);
    thread->start(QThread::InheritPriority);
}

bool CProgressDlgEx::isStopped() const
{
    const bool stopped = !thread || thread->isFinished() || info->cancelled || closed;
    if (stopped)
        qCDebug(kvApp) << "stopped";
    return stopped;
}

// Does nothing when the thread is not running, so cancel, closeEvent and the destructor can each
// call it in turn.
void CProgressDlgEx::stopThread()
{
    if (!thread || !thread->isRunning())
        return;
    {
        QMutexLocker lock(&info->mutex);
        // Waking before setting the flag works because the mutex is held: a ticker waiting with it
        // can continue only after the release, and by then the flag is set.
        info->wake.wakeAll();
        info->stopRequested = true;
    }
    // Joined only after the mutex is released; the ticker needs it to leave.
    thread->wait();
}

// Drops updates while the dialog is hidden or another update is in progress. Both guards are
// checked here and in onLabelChanged, so a stop noticed by one also silences the other.
void CProgressDlgEx::onValueChanged(int count)
{
    if (!isVisible() || valueBusy || labelBusy)
        return;
    valueBusy = true;
    if (isStopped())
        return; // the guard stays set: later updates are ignored
    progressBar->setValue(count);
    valueBusy = false;
}

void CProgressDlgEx::onLabelChanged(const QString& cs)
{
    if (!isVisible() || valueBusy || labelBusy)
        return;
    labelBusy = true;
    if (isStopped())
        return;
    textLabel->setText(cs);
    labelBusy = false;
}

// Escape arrives here. Without the base call, a dialog that is not cancelable stays open, and a
// cancelable one takes the same path as the button.
void CProgressDlgEx::reject()
{
    if (info->cancelable)
        cancel();
}

void CProgressDlgEx::accept()
{
    if (info->cancelable)
        cancel();
}

// The cancelled flag is set before the thread is joined and before close(), so that
// runProgressDialog finds it once the modal loop returns. A second call ends at isStopped().
void CProgressDlgEx::cancel()
{
    if (isStopped())
        return;
    info->cancelled = true;
    stopThread();
    if (!closed)
        close();
}

// Normal end of the work. After a cancel the dialog is already closed, and a late finished signal
// changes nothing.
void CProgressDlgEx::onThreadFinished()
{
    if (!closed)
        close();
}

void CProgressDlgEx::closeEvent(QCloseEvent* event)
{
    // Accepted and not passed on: the dialog hides and its modal loop returns.
    closed = true;
    stopThread();
    event->accept();
}

// Screen numbers out of range are clamped. For a second screen at 1920,0 of 1280x1024 and a
// 400x100 dialog, the centre is 2559,511 and the result 2360,462; number 5 with two screens gives
// the same. An empty list yields an empty rectangle as the screen.
QPoint centredTopLeft(const QVector<QRect>& screens, int screenNumber, const QSize& size)
{
    // Screen geometries are already in virtual-desktop coordinates; no further shift is needed.
    const QRect screen = screens.value(qBound(0, screenNumber, screens.size() - 1));
    QRect placed(QPoint(), size);
    placed.moveCenter(screen.center());
    return placed.topLeft();
}

namespace {
void centreDialog(QDialog& dialog, QWidget* centreOn)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        return;
    QVector<QRect> geometries;
    for (QScreen* screen : screens)
        geometries.append(screen->geometry());
    // A screen that is not in the list gives -1, which becomes the first screen.
    const int number = qMax(0, screens.indexOf(centreOn->screen()));
    // The size must be final before the move, because the top left corner is computed from it.
    dialog.adjustSize();
    dialog.move(centredTopLeft(geometries, number, dialog.size()));
}
}

// Blocks in a nested event loop until the dialog closes. True means not cancelled, which says
// nothing about whether the work succeeded.
bool runProgressDialog(QWidget* parent, CProgressThreadInfo* info, Qt::WindowFlags flags)
{
    CProgressDlgEx dialog(parent, info, flags);
    // The dialog now owns info and deletes it on return, so info must be on the heap and the
    // caller must not use it afterwards. The result below is read before the dialog is destroyed.
    info->setParent(&dialog);
    if (info->offScreen) {
        dialog.setAttribute(Qt::WA_ShowWithoutActivating);
        dialog.setAttribute(Qt::WA_DontShowOnScreen);
        // Qt still paints a widget that is kept off the screen; nobody sees this one, and painting
        // was most of the cost of a small download. The label and bar still take every value.
        dialog.setUpdatesEnabled(false);
    }
    if (auto* widget = qobject_cast<QWidget*>(info->centreOn.data()))
        centreDialog(dialog, widget);
    dialog.exec();
    return !info->cancelled;
}

DialogTransferWait::DialogTransferWait(QWidget* parent, Placement placement)
    : parent(parent), placement(placement)
{
}

bool DialogTransferWait::wait(CProgressThreadInfo* info)
{
    info->offScreen = placement == Placement::OffScreen;
    info->centreOn = parent;
    // Without a parent the desktop widget owns the dialog, while centreOn stays null and
    // runProgressDialog skips the centring.
    QWidget* owner = parent ? parent.data() : QApplication::desktop();
    return runProgressDialog(owner, info,
                             Qt::Tool | Qt::FramelessWindowHint | Qt::WindowTitleHint
                                 | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
}
