/*
 * Maps edition numbers 1 to 6 to translated names and fills the drop-down with them, keeping the
 * number as item data so that the selection can be read back without the text.
 */
#include "editions.h"

#include <QComboBox>
#include <QCoreApplication>

QString editionName(int edition)
{
    switch (edition) {
    case 1: return QCoreApplication::translate("Editions", "Corvex");
    case 2: return QCoreApplication::translate("Editions", "Corvex Portabel");
    case 3: return QCoreApplication::translate("Editions", "Salbri");
    case 4: return QCoreApplication::translate("Editions", "Salbri Portabel");
    case 5: return QCoreApplication::translate("Editions", "Tavon");
    case 6: return QCoreApplication::translate("Editions", "Tavon Portabel");
    default: return QString();
    }
}

bool isValidEdition(int edition)
{
    return edition >= 1 && edition <= 6;
}

void addEdition(QComboBox* list, int edition)
{
    if (isValidEdition(edition))
        list->addItem(editionName(edition), edition);
}

void fillEditionList(QComboBox* list, bool editionKnown, int preselectedEdition)
{
    if (editionKnown) {
        // Odd numbers are the plain editions, even ones the Portabel editions, and a known edition
        // limits the choice to its own kind: 3 offers 1, 3 and 5. A known edition outside 1 to 6
        // leaves the list without new entries.
        if (preselectedEdition == 1 || preselectedEdition == 3 || preselectedEdition == 5) {
            for (int e : {1, 3, 5})
                addEdition(list, e);
        } else if (preselectedEdition == 2 || preselectedEdition == 4 || preselectedEdition == 6) {
            for (int e : {2, 4, 6})
                addEdition(list, e);
        }
    } else {
        for (int e : {1, 3, 5, 2, 4, 6})
            addEdition(list, e);
    }
    // findData gives -1 for a number that is not listed; currentEdition then returns 0.
    list->setCurrentIndex(list->findData(preselectedEdition));
}

int currentEdition(const QComboBox* list)
{
    return list->currentData().toInt();
}
