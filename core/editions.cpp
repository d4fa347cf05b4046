/*
 * Maps edition numbers to translated names and to the lists offered for selection, with numbers
 * outside 1 to 6 giving an empty name.
 */
#include "core/editions.h"
#include "core/coretexts.h"

#include <QCoreApplication>

QString editionName(int edition)
{
    switch (edition) {
    case 1: return CoreTexts::tr("Corvex");
    case 2: return CoreTexts::tr("Corvex Portabel");
    case 3: return CoreTexts::tr("Salbri");
    case 4: return CoreTexts::tr("Salbri Portabel");
    case 5: return CoreTexts::tr("Tavon");
    case 6: return CoreTexts::tr("Tavon Portabel");
    default: return QString();
    }
}

bool isValidEdition(int edition)
{
    return edition >= 1 && edition <= 6;
}

QList<int> editionChoices(bool editionKnown, int preselectedEdition)
{
    // Without a known edition the preselected number is ignored, and the installed editions come
    // before the portable ones.
    if (!editionKnown)
        return {1, 3, 5, 2, 4, 6};
    if (preselectedEdition == 1 || preselectedEdition == 3 || preselectedEdition == 5)
        return {1, 3, 5};
    if (preselectedEdition == 2 || preselectedEdition == 4 || preselectedEdition == 6)
        return {2, 4, 6};
    // A known edition outside 1 to 6, such as 7, offers nothing.
    return {};
}
