#pragma once
#include <QCoreApplication>

// The window's texts: one translation context, so that lupdate finds every text under it.
class WindowTexts
{
    Q_DECLARE_TR_FUNCTIONS(MainWindow)
};
