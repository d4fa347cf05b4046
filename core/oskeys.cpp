/*
 * Decides whether operating-system keys fit the running Windows, or a simulated key given in its
 * place. osListApplies splits the list and, without a simulated key, asks matchesRunningOs about
 * one item after another, which compares it with the name keyOf gives the running version. The
 * override is shared by the whole process and stays until it is set back to None.
 */
#include "core/oskeys.h"

#include <QStringList>
#include <QSysInfo>

namespace {
WindowsVersion versionOverride = WindowsVersion::None;

QString keyOf(WindowsVersion version)
{
    switch (version) {
    case WindowsVersion::XP: return QStringLiteral("windows_xp");
    case WindowsVersion::Server2003: return QStringLiteral("windows_2003");
    case WindowsVersion::Vista: return QStringLiteral("windows_vista");
    case WindowsVersion::Windows7: return QStringLiteral("windows_7");
    case WindowsVersion::Windows8: return QStringLiteral("windows_8");
    case WindowsVersion::Windows8_1: return QStringLiteral("windows_8_1");
    case WindowsVersion::Windows10: return QStringLiteral("windows_10");
    // A version without a name here yields an empty key, which matchesRunningOs treats as matching
    // nothing but the generic "windows".
    default: return QString();
    }
}
}

WindowsVersion runningWindowsVersion()
{
    if (versionOverride != WindowsVersion::None)
        return versionOverride;
#ifdef Q_OS_WIN
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    return WindowsVersion(int(QSysInfo::windowsVersion()));
    QT_WARNING_POP
#else
    return WindowsVersion::None;
#endif
}

void setWindowsVersionOverride(WindowsVersion version)
{
    versionOverride = version;
}

bool matchesRunningOs(const QString& key, bool& genericMatch)
{
    genericMatch = false;
    const QString trimmed = key.trimmed();
    if (trimmed.compare(QLatin1String("windows"), Qt::CaseInsensitive) == 0) {
        genericMatch = true;
        return true;
    }
    const QString running = keyOf(runningWindowsVersion());
    return !running.isEmpty() && trimmed.compare(running, Qt::CaseInsensitive) == 0;
}

bool osListApplies(const QString& osList, const QString& simulatedKey, bool* genericMatch)
{
    if (genericMatch)
        *genericMatch = false;
    // Empty parts are dropped, so "" and ";" both count as no restriction.
    const QStringList items = osList.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (items.isEmpty())
        return true;
    for (const QString& item : items) {
        if (!simulatedKey.isEmpty()) {
            // The item need only be a prefix: simulated "windows_8_1" fits the items "windows_8"
            // and "windows" too, whereas the running system needs the full name.
            if (simulatedKey.startsWith(item, Qt::CaseInsensitive))
                return true;
        } else {
            bool generic = false;
            // The first match decides the flag: on Windows 10, "windows_10;windows" gives false
            // and "windows;windows_10" gives true.
            if (matchesRunningOs(item, generic)) {
                if (genericMatch)
                    *genericMatch = generic;
                return true;
            }
        }
    }
    return false;
}
