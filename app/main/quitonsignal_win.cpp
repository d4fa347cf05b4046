#include "app/main/quitonsignal.h"

// Windows asks a windowed program to close through its window, which the event loop handles.
void quitOnTerminationSignals()
{
}

bool terminationRequested()
{
    return false;
}
