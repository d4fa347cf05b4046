#pragma once
#include "transfer/progressinfo.h"
#include "transfer/transferwait.h"

#include <QDialog>
#include <QPointer>
#include <QRect>
#include <QVector>

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;

class CProgressDlgEx : public QDialog
{
    Q_OBJECT
public:
    CProgressDlgEx(QWidget* parent, CProgressThreadInfo* info, Qt::WindowFlags flags);
    ~CProgressDlgEx() override;

    QLabel* labelWidget() const { return textLabel; }
    QProgressBar* progressBarWidget() const { return progressBar; }
    QPushButton* cancelButtonWidget() const { return cancelButton; }
    QShortcut* returnShortcutObject() const { return returnShortcut; }

public slots:
    void onValueChanged(int count);
    void onLabelChanged(const QString& cs);
    void reject() override;
    void accept() override;
    void cancel();
    void onThreadFinished();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLayout();
    void startTicker();
    bool isStopped() const;
    void stopThread();

    QPointer<CProgressThread> thread;
    CProgressThreadInfo* info;
    bool closed = false;
    bool valueBusy = false;
    bool labelBusy = false;
    QLabel* textLabel = nullptr;
    QPushButton* cancelButton = nullptr;
    QProgressBar* progressBar = nullptr;
    QShortcut* returnShortcut = nullptr;
};

// Top-left corner that centres a rectangle of the given size on screen screenNumber.
QPoint centredTopLeft(const QVector<QRect>& screens, int screenNumber, const QSize& size);

// Runs a modal progress dialog for an operation that has already been started. Takes
// ownership of info (destroyed with the dialog). Returns false when the user cancelled.
bool runProgressDialog(QWidget* parent, CProgressThreadInfo* info, Qt::WindowFlags flags);

// A download waits in the modal loop of a progress dialog parented to (and centred on) the given
// window; off screen, the dialog blocks like a shown one but is never painted.
class DialogTransferWait : public TransferWait
{
public:
    enum class Placement { OnScreen, OffScreen };
    explicit DialogTransferWait(QWidget* parent, Placement placement = Placement::OffScreen);
    bool wait(CProgressThreadInfo* info) override;

private:
    QPointer<QWidget> parent;
    Placement placement;
};
