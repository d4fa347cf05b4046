#pragma once
#include <QCoreApplication>

// Texts of "Update starten": confirmations, migration, writing, restart: one translation context, so that lupdate finds every text under it.
class InstallTexts
{
    Q_DECLARE_TR_FUNCTIONS(Install)
};
