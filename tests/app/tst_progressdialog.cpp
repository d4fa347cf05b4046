/*
 * Drives the modal progress dialog through the record it is built from. Most tests fill a
 * CProgressThreadInfo, hand it to runProgressDialog, which blocks, and act on the dialog from a
 * callback that a zero timer starts inside its event loop. Values, labels and the end are posted
 * to the record and reach the widgets through a ticker. The tests expect false when the dialog was
 * cancelled and true when it ended in another way. The record dies with its dialog, so results are
 * copied into locals before the dialog ends.
 */
#include "app/progressdialog.h"

#include <QApplication>
#include <QLabel>
#include <QMutexLocker>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

namespace {
std::unique_ptr<CProgressThreadInfo> makeInfo(bool cancelable)
{
    auto info = std::make_unique<CProgressThreadInfo>();
    info->cancelable = cancelable;
    info->labelText = QStringLiteral("https://127.0.0.1/kvb_update/2026/info_v2.bin");
    info->title = QStringLiteral("Lade Infodatei...");
    return info;
}

// Runs the modal dialog for info (released to it) and calls during() from inside its loop.
bool runWith(CProgressThreadInfo* info, std::function<void(CProgressDlgEx*)> during,
             QWidget* parent = nullptr)
{
    // The dialog may end and take the record with it before the timer fires. The QPointer is null
    // by then, and during() is skipped.
    QPointer<CProgressThreadInfo> guard(info);
    // The timer is armed before the blocking call below, so its callback runs once an event loop
    // is turning.
    QTimer::singleShot(0, [guard, during] {
        if (guard)
            during(qobject_cast<CProgressDlgEx*>(guard->parent()));
    });
    return runProgressDialog(parent, info, Qt::Tool);
}

void postLabel(CProgressThreadInfo* info, const QString& text)
{
    // The label is handed over to a ticker that runs beside the test, so it is written under the
    // record's mutex.
    QMutexLocker lock(&info->mutex);
    info->pendingLabel = text;
}
}

class tst_ProgressDialog : public QObject
{
    Q_OBJECT
private slots:
    void recordStartsWithItsDefaults();
    void dialogIsBuiltFromTheRecord_data();
    void dialogIsBuiltFromTheRecord();
    void endAnnouncedBeforeOrDuringTheLoopClosesIt_data();
    void endAnnouncedBeforeOrDuringTheLoopClosesIt();
    void timeLimitClosesWithoutCancelling();
    void valuesAndLabelsReachTheWidgets_data();
    void valuesAndLabelsReachTheWidgets();
    void cancelControlsOfACancelableDialog_data();
    void cancelControlsOfACancelableDialog();
    void keysDoNothingWhenNotCancelable_data();
    void keysDoNothingWhenNotCancelable();
    void cancelAfterTheTickerFinishedDoesNothing();
    void closeFromOutsideIsNoCancel();
    void offScreenDialogBlocksWithoutShowing();
    void centredOnTheScreen_data();
    void centredOnTheScreen();
};

void tst_ProgressDialog::recordStartsWithItsDefaults()
{
    CProgressThreadInfo info;
    QCOMPARE(info.title, QStringLiteral("Fortschritt..."));
    QCOMPARE(info.cancelText, QStringLiteral("Abbbrechen"));
    QVERIFY(info.labelText.isEmpty());
    QVERIFY(!info.cancelable);
    QVERIFY(!info.cancelled);
    QCOMPARE(info.timeLimitMs, 0);
    QCOMPARE(info.tickMs, 250);
    QCOMPARE(info.labelMinWidth, 350);
    // An invalid variant means that nothing is waiting to be shown, which sets it apart from a
    // posted 0 or an empty label.
    QVERIFY(!info.pendingValue.isValid());
    QVERIFY(!info.pendingLabel.isValid());
    // The start time stays unset until a dialog is constructed for the record;
    // dialogIsBuiltFromTheRecord checks the other half.
    QVERIFY(!info.startTime.isValid());
    QVERIFY(!info.offScreen);
    QVERIFY(!info.stopRequested);
}

void tst_ProgressDialog::dialogIsBuiltFromTheRecord_data()
{
    QTest::addColumn<bool>("cancelable");
    QTest::newRow("cancelable") << true;
    QTest::newRow("not cancelable") << false;
}

void tst_ProgressDialog::dialogIsBuiltFromTheRecord()
{
    QFETCH(bool, cancelable);
    auto info = makeInfo(cancelable);
    // The close button hint is passed in on purpose: the check below shows that the dialog removes
    // it.
    CProgressDlgEx dialog(nullptr, info.get(), Qt::Tool | Qt::WindowCloseButtonHint);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Lade Infodatei..."));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowCloseButtonHint));
    QCOMPARE(dialog.labelWidget()->text(), info->labelText);
    QCOMPARE(dialog.labelWidget()->minimumWidth(), 350);
    // The minimum is 1, so a posted 0 lies outside the range; valuesAndLabelsReachTheWidgets
    // builds on that.
    QCOMPARE(dialog.progressBarWidget()->minimum(), 1);
    QCOMPARE(dialog.progressBarWidget()->maximum(), 100);
    QVERIFY(info->startTime.isValid());
    // A dialog that cannot be cancelled has neither the button nor the shortcut, so their
    // accessors are used only inside the branch below.
    QCOMPARE(dialog.findChildren<QPushButton*>().size(), cancelable ? 1 : 0);
    QCOMPARE(dialog.findChildren<QShortcut*>().size(), cancelable ? 1 : 0);
    if (cancelable) {
        QCOMPARE(dialog.cancelButtonWidget()->text(), QStringLiteral("Abbbrechen"));
        QVERIFY(dialog.cancelButtonWidget()->isDefault());
        QCOMPARE(dialog.returnShortcutObject()->key(), QKeySequence(Qt::Key_Return));
        QCOMPARE(dialog.returnShortcutObject()->context(), Qt::WindowShortcut);
    }
    QCOMPARE(dialog.findChildren<CProgressThread*>().size(), 1);
}

void tst_ProgressDialog::endAnnouncedBeforeOrDuringTheLoopClosesIt_data()
{
    QTest::addColumn<bool>("beforeLoop");
    QTest::newRow("before the loop runs") << true;
    QTest::newRow("inside the first tick") << false;
}

void tst_ProgressDialog::endAnnouncedBeforeOrDuringTheLoopClosesIt()
{
    QFETCH(bool, beforeLoop);
    auto* info = makeInfo(true).release();
    info->tickMs = 60000; // no tick comes: only the announcement can end this dialog
    QPointer<CProgressThreadInfo> guard(info);
    // An end announced while no loop is running yet must not be lost, or the dialog would stay
    // open.
    if (beforeLoop)
        info->announceEnd();
    const bool result = runWith(info, [info, beforeLoop](CProgressDlgEx*) {
        if (!beforeLoop)
            info->announceEnd();
    });
    QVERIFY(result);
    QVERIFY(!guard); // the record went with its dialog
}

void tst_ProgressDialog::timeLimitClosesWithoutCancelling()
{
    auto* info = makeInfo(true).release();
    // The limit is 300 ms with a tick of 20 ms. Running out of time counts as a normal end, so the
    // result is true although the dialog is cancelable.
    info->timeLimitMs = 300;
    info->tickMs = 20;
    // Nothing ever announces an end; only the limit can close this dialog.
    QVERIFY(runProgressDialog(nullptr, info, Qt::Tool));
}

void tst_ProgressDialog::valuesAndLabelsReachTheWidgets_data()
{
    QTest::addColumn<bool>("offScreen");
    QTest::newRow("on screen") << false;
    QTest::newRow("off screen") << true;
}

void tst_ProgressDialog::valuesAndLabelsReachTheWidgets()
{
    QFETCH(bool, offScreen);
    auto* info = makeInfo(true).release();
    info->tickMs = 10;
    info->offScreen = offScreen;
    info->timeLimitMs = 60000; // should a value never arrive, the dialog still ends and the test fails
    QList<int> seen;
    runWith(info, [info, &seen](CProgressDlgEx* dialog) {
        QProgressBar* bar = dialog->progressBarWidget();
        // The value the bar starts with does not matter here; only the difference is recorded, so
        // 0 in seen means that the bar did not move.
        const int before = bar->value();
        // 0 lies below the bar's minimum: forwarded, but the bar keeps its value. The label
        // posted with it arrives after it, so once the label shows, the 0 has been handled.
        info->postValue(0);
        postLabel(info, QStringLiteral("first"));
        QTRY_COMPARE(dialog->labelWidget()->text(), QStringLiteral("first"));
        seen << bar->value() - before;
        // The record has a single pendingValue, so each value is awaited before the next one is
        // posted and might replace it.
        info->postValue(37);
        QTRY_COMPARE(bar->value(), 37);
        info->postValue(100);
        QTRY_COMPARE(bar->value(), 100);
        seen << bar->value();
        // A QTRY_COMPARE that fails leaves the callback before this line. The time limit then ends
        // the dialog and seen stays short, for example {0} when 37 never arrives.
        info->announceEnd();
    });
    QCOMPARE(seen, (QList<int>{0, 100}));
}

void tst_ProgressDialog::cancelControlsOfACancelableDialog_data()
{
    QTest::addColumn<QString>("control");
    QTest::newRow("button") << QStringLiteral("button");
    QTest::newRow("Escape") << QStringLiteral("escape");
    QTest::newRow("Return") << QStringLiteral("return");
}

void tst_ProgressDialog::cancelControlsOfACancelableDialog()
{
    QFETCH(QString, control);
    auto* info = makeInfo(true).release();
    info->timeLimitMs = 60000; // should the control fail, the dialog ends uncancelled
    bool active = false;
    const bool result = runWith(info, [control, &active](CProgressDlgEx* dialog) {
        dialog->activateWindow();
        // Key presses and the window shortcut need an active window. The outcome is kept in a
        // local and checked after the dialog has ended, because a failing QVERIFY in here would
        // leave only the callback.
        active = QTest::qWaitForWindowActive(dialog);
        if (control == QLatin1String("button"))
            QTest::mouseClick(dialog->cancelButtonWidget(), Qt::LeftButton);
        else
            QTest::keyClick(dialog, control == QLatin1String("escape") ? Qt::Key_Escape : Qt::Key_Return);
    });
    QVERIFY(active);
    // The time limit would give true, so false proves that the control itself cancelled.
    QVERIFY(!result);
}

void tst_ProgressDialog::keysDoNothingWhenNotCancelable_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Escape") << int(Qt::Key_Escape);
    QTest::newRow("Return") << int(Qt::Key_Return);
}

void tst_ProgressDialog::keysDoNothingWhenNotCancelable()
{
    QFETCH(int, key);
    auto* info = makeInfo(false).release();
    // Each flag starts with the value that fails its check, so a callback that never ran cannot
    // pass.
    bool active = false, cancelled = true, visible = false;
    const bool result = runWith(info, [&, info, key](CProgressDlgEx* dialog) {
        dialog->activateWindow();
        active = QTest::qWaitForWindowActive(dialog);
        QTest::keyClick(dialog, Qt::Key(key));
        // reject() and accept() are also called directly, as they would close an ordinary QDialog
        // without any key.
        dialog->reject();
        dialog->accept();
        // Lets anything the calls above have queued take effect before the state is read.
        QCoreApplication::processEvents();
        cancelled = info->cancelled;
        visible = dialog->isVisible();
        // Read the record before this call; it is deleted together with the dialog.
        info->announceEnd();
    });
    QVERIFY(active);
    QVERIFY(!cancelled);
    QVERIFY(visible);
    QVERIFY(result);
}

void tst_ProgressDialog::cancelAfterTheTickerFinishedDoesNothing()
{
    auto info = makeInfo(true);
    info->tickMs = 10;
    // This dialog is shown without a blocking call and lives on the stack, so it can still be
    // called after it has closed. The QTRY checks below keep the events running.
    CProgressDlgEx dialog(nullptr, info.get(), Qt::Tool);
    dialog.show();
    auto* ticker = dialog.findChild<CProgressThread*>();
    info->announceEnd();
    QTRY_VERIFY(ticker->isFinished());
    QTRY_VERIFY(!dialog.isVisible()); // onThreadFinished closed it
    // Both ways to cancel come too late here: an end that was already announced must not turn into
    // a cancellation.
    dialog.cancel();
    dialog.reject();
    QVERIFY(!info->cancelled);
}

void tst_ProgressDialog::closeFromOutsideIsNoCancel()
{
    auto* info = makeInfo(true).release();
    // close() ends even a cancelable dialog with true; only its cancel controls give false.
    const bool result = runWith(info, [](CProgressDlgEx* dialog) { dialog->close(); });
    QVERIFY(result);
}

void tst_ProgressDialog::offScreenDialogBlocksWithoutShowing()
{
    QWidget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* info = makeInfo(true).release();
    info->offScreen = true;
    info->centreOn = &window;
    bool dontShow = false, notActivating = false, modal = false, activated = true;
    runWith(info, [&](CProgressDlgEx* dialog) {
        dontShow = dialog->testAttribute(Qt::WA_DontShowOnScreen);
        notActivating = dialog->testAttribute(Qt::WA_ShowWithoutActivating);
        // Although nothing is drawn, the dialog must count as visible and modal, since that is
        // what blocks input to the parent window.
        modal = QApplication::activeModalWidget() == dialog && dialog->isVisible();
        activated = QApplication::activeWindow() == dialog;
        // The close is queued, so it runs after this callback has returned.
        QMetaObject::invokeMethod(dialog, [dialog] { dialog->close(); }, Qt::QueuedConnection);
    }, &window);
    QVERIFY(dontShow);
    QVERIFY(notActivating);
    QVERIFY(modal);
    QVERIFY(!activated);
}

void tst_ProgressDialog::centredOnTheScreen_data()
{
    QTest::addColumn<QVector<QRect>>("screens");
    QTest::addColumn<int>("screen");
    QTest::addColumn<QPoint>("topLeft");
    const QVector<QRect> one{QRect(0, 0, 1920, 1080)};
    const QVector<QRect> three{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1920, 1080), QRect(3840, 0, 1280, 1024)};
    // 400 x 100 centred on (959,539), the centre of (0,0)-(1919,1079)
    QTest::newRow("single screen") << one << 0 << QPoint(760, 490);
    QTest::newRow("negative number counts as 0") << one << -1 << QPoint(760, 490);
    // The centre is (2879,539), and the centre of a 400 x 100 rectangle at the origin is (199,49).
    // The difference is (2680,490).
    QTest::newRow("second of three") << three << 1 << QPoint(2680, 490);
    // The screen is smaller: its centre is (4479,511), and less (199,49) that gives (4280,462).
    QTest::newRow("third of three") << three << 2 << QPoint(4280, 462);
}

void tst_ProgressDialog::centredOnTheScreen()
{
    QFETCH(QVector<QRect>, screens);
    QFETCH(int, screen);
    QFETCH(QPoint, topLeft);
    // The geometry is passed in as plain rectangles, so several screens can be tested on a machine
    // that has one.
    QCOMPARE(centredTopLeft(screens, screen, QSize(400, 100)), topLeft);
}

QTEST_MAIN(tst_ProgressDialog)
#include "tst_progressdialog.moc"
