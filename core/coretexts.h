#pragma once
#include <QCoreApplication>

// Texts of the shared helpers (command line, editions): one translation context, so that lupdate finds every text under it.
class CoreTexts
{
    Q_DECLARE_TR_FUNCTIONS(Core)
};

// Texts of the administrator's update policy (its problems as the run reports them).
class PolicyTexts
{
    Q_DECLARE_TR_FUNCTIONS(UpdatePolicy)
};
