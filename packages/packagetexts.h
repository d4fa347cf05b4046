#pragma once
#include <QCoreApplication>

// Texts of the formats and the package builder: one translation context, so that lupdate finds every text under it.
class PackageTexts
{
    Q_DECLARE_TR_FUNCTIONS(Packages)
};
