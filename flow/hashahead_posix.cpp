/*
 * Counts the cores in the process's affinity mask, else takes Qt's ideal thread count.
 */
#include "flow/hashahead.h"

#include <QThread>

#include <sched.h>

int usableCoreCount()
{
#ifdef CPU_COUNT
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return qMax(1, CPU_COUNT(&set));
#endif
    return qMax(1, QThread::idealThreadCount());
}
