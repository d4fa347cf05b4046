#pragma once
#include "core/logline.h"

#include <QString>

// What the start-up hands to the component list; lives only during construction.
struct StartupValues {
    bool catalogueMissing = true;
    LogText log;
    bool stagingFailed = false; // an offline archive's records could not all be staged
    int preselectedEdition = 3;
    bool editionKnown = false;
    int certificateFlag = -1;
    int betaFlag = -1;
    bool bit64 = false;
    QString simulatedKey;
};
