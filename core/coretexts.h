#pragma once
#include <QCoreApplication>

// Texts of the shared helpers (command line, editions): one translation context, so that lupdate finds every text under it.
class CoreTexts
{
    Q_DECLARE_TR_FUNCTIONS(Core)
};
