#include "transfer/transferwait.h"

#include "transfer/progressinfo.h"

#include <QEventLoop>
#include <QMutexLocker>

bool LoopTransferWait::wait(CProgressThreadInfo* info)
{
    QEventLoop loop;
    info->setParent(&loop);
    info->startTime.start();
    // The ticker that a dialog runs also ends this wait: at the announced end or the time limit.
    CProgressThread ticker(nullptr, info);
    QObject::connect(&ticker, &QThread::finished, &loop, &QEventLoop::quit);
    ticker.start();
    loop.exec();
    {
        QMutexLocker lock(&info->mutex);
        info->stopRequested = true;
        info->wake.wakeAll();
    }
    ticker.wait();
    return !info->cancelled;
}
