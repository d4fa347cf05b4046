#include "cli/waitforclose.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>

bool waitForClose(int seconds, const std::function<bool()>& stillRunning)
{
    const QDeadlineTimer deadline(qint64(seconds) * 1000);
    while (stillRunning()) {
        if (deadline.hasExpired())
            return false;
        // Nothing else is going on in the run meanwhile: no request is open, no event waits.
        QThread::msleep(std::min<qint64>(250, std::max<qint64>(1, deadline.remainingTime())));
    }
    return true;
}
