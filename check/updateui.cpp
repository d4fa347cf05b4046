/*
 * Wraps UpdateUi::show() for the two kinds of message; in askYes() every answer but Yes counts as
 * no.
 */
#include "check/updateui.h"

bool askYes(UpdateUi& ui, const QString& id, const QString& title, const QString& text)
{
    return ui.show(UserMessage{id, title, text, UserMessage::Buttons::YesNo}) == UpdateUi::Answer::Yes;
}

void inform(UpdateUi& ui, const QString& id, const QString& title, const QString& text)
{
    ui.show(UserMessage{id, title, text, UserMessage::Buttons::Ok});
}
