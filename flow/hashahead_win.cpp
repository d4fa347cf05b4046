/*
 * Counts the set bits of the process's affinity mask, else takes Qt's ideal thread count.
 */
#include "flow/hashahead.h"

#include <QThread>

#include <windows.h>

int usableCoreCount()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int count = 0;
        // Clears the lowest set bit: binary 1011 takes three steps.
        for (; process != 0; process &= process - 1)
            ++count;
        return count;
    }
    return qMax(1, QThread::idealThreadCount());
}
