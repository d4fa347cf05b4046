/*
 * Hands progress from an operation to a ticker thread through mutex-guarded slots, which each tick
 * empties and signals onward until the end is announced or the time limit passes.
 */
#include "transfer/progressinfo.h"

#include <QMutexLocker>

CProgressThreadInfo::CProgressThreadInfo(QObject* parent)
    : QObject(parent)
    , title(tr("Fortschritt..."))
    , cancelText(tr("Abbbrechen"))
{
}

void CProgressThreadInfo::postValue(int value)
{
    QMutexLocker lock(&mutex);
    // Replaces a value not yet forwarded: 10, 20 and 30 posted within one tick arrive as 30 alone.
    pendingValue = value;
}

void CProgressThreadInfo::announceEnd()
{
    // The flag is set under the mutex, so a wake-up between two waits is seen at the next check.
    QMutexLocker lock(&mutex);
    stopRequested = true;
    wake.wakeAll();
}

CProgressThread::CProgressThread(QObject* parent, CProgressThreadInfo* info)
    : QThread(parent)
    , info(info)
{
}

void CProgressThread::run()
{
    for (;;) {
        QVariant value;
        QVariant label;
        {
            QMutexLocker lock(&info->mutex);
            if (info->stopRequested)
                return;
            if (info->timeLimitMs > 0 && info->startTime.elapsed() >= info->timeLimitMs) {
                info->stopRequested = true;
                return;
            }
            // A wake-up ends the run with pending values unsent; a timeout is the normal tick.
            // Unclamped, a negative tickMs would convert to a huge wait.
            if (info->wake.wait(&info->mutex, static_cast<unsigned long>(qMax(info->tickMs, 0))))
                return;
            value = info->pendingValue;
            label = info->pendingLabel;
            info->pendingValue = QVariant();
            info->pendingLabel = QVariant();
        }
        // Emitted with the mutex released, so a directly connected slot can post without
        // deadlocking.
        if (value.isValid())
            emit valueChanged(value.toInt());
        if (label.isValid())
            emit labelChanged(label.toString());
    }
}
