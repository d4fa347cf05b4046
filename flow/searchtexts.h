#pragma once
#include <QCoreApplication>

// Texts of the search: catalogue loading, staging, the search itself: one translation context, so that lupdate finds every text under it.
class SearchTexts
{
    Q_DECLARE_TR_FUNCTIONS(Search)
};
