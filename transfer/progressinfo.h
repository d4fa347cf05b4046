#pragma once
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QVariant>
#include <QWaitCondition>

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
    QPointer<QObject> centreOn; // a widget: the dialog is centred on its screen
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
