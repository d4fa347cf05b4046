/*
 * Supplies the fixed Windows file name that the elevated restart appends to its folder.
 */
#include "install/elevatedrestart.h"

QString updaterExecutableName()
{
    return QStringLiteral("kv_updater_2.exe");
}
