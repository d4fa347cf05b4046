#pragma once
#include <QString>

// What the start-up hands to the component list; lives only during construction.
struct StartupValues {
    bool catalogueMissing = true;
    QString logText;
    int preselectedEdition = 3;
    bool editionKnown = false;
    int certificateFlag = -1;
    int betaFlag = -1;
    bool bit64 = false;
    QString simulatedKey;
};
