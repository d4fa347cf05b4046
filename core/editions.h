#pragma once
#include <QList>
#include <QString>

// Editions 1 to 6: odd numbers are installed editions, the even number above each its portable variant.
QString editionName(int edition);
bool isValidEdition(int edition);

// The editions the edition list offers, in its order: the installed or the portable family when
// the installation's edition is known, all six otherwise.
QList<int> editionChoices(bool editionKnown, int preselectedEdition);
