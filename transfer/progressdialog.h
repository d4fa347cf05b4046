#pragma once
#include <QDialog>
#include <QElapsedTimer>
#include <QMutex>
#include <QPointer>
#include <QRect>
#include <QVector>
#include <QThread>
#include <QVariant>
#include <QWaitCondition>

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;

// Shared by an operation, its progress dialog and the dialog's ticker. The operation posts
// values under the mutex and never touches the dialog's widgets.
class CProgressThreadInfo : public QObject
{
    Q_OBJECT
public:
    explicit CProgressThreadInfo(QObject* parent = nullptr);

    // Operation side, user-interface thread.
    void postValue(int value);
    void announceEnd();

    QString labelText;
    QString title;
    QString cancelText;
    bool cancelable = false;
    bool cancelled = false;
    int timeLimitMs = 0;
    int tickMs = 250;
    int labelMinWidth = 350;
    QVariant pendingValue;
    QVariant pendingLabel;
    QMutex mutex;
    QWaitCondition wake;
    QElapsedTimer startTime;
    QPointer<QWidget> centreOn;
    bool offScreen = false;
    bool stopRequested = false;
};

// The ticker: forwards the latest posted values to the dialog and enforces the time limit.
class CProgressThread : public QThread
{
    Q_OBJECT
public:
    CProgressThread(QObject* parent, CProgressThreadInfo* info);

signals:
    void valueChanged(int);
    void labelChanged(const QString& cs);

protected:
    void run() override;

private:
    CProgressThreadInfo* info;
};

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
