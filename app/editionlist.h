#pragma once

class QComboBox;

// Appends the edition's entry (translated name, edition number as user data); nothing outside 1 to 6.
void addEdition(QComboBox* list, int edition);
// Fills the edition list as the start-up decides and makes the preselected edition current.
void fillEditionList(QComboBox* list, bool editionKnown, int preselectedEdition);
// The edition number of the current entry, 0 when there is none.
int currentEdition(const QComboBox* list);
