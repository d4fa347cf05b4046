#pragma once
#include <QCoreApplication>

// Texts of the updater without a window: one translation context, so that lupdate finds every text under it.
class UnattendedTexts
{
    Q_DECLARE_TR_FUNCTIONS(Unattended)
};
