/*
 * Fills the edition drop-down with the numbers chosen by editionChoices and reads the selection
 * back through the item data, so translated names never matter.
 */
#include "app/editionlist.h"

#include "core/editions.h"

#include <QComboBox>

void addEdition(QComboBox* list, int edition)
{
    if (isValidEdition(edition))
        list->addItem(editionName(edition), edition);
}

void fillEditionList(QComboBox* list, bool editionKnown, int preselectedEdition)
{
    for (int edition : editionChoices(editionKnown, preselectedEdition))
        addEdition(list, edition);
    // An edition that is not listed gives index -1, which leaves no current entry.
    list->setCurrentIndex(list->findData(preselectedEdition));
}

int currentEdition(const QComboBox* list)
{
    return list->currentData().toInt();
}
