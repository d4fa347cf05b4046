#pragma once
#include <QString>

// Windows versions as QSysInfo reports them; 0 on a system that is not Windows.
enum class WindowsVersion : int {
    None = 0,
    XP = 0x30,
    Server2003 = 0x40,
    Vista = 0x80,
    Windows7 = 0x90,
    Windows8 = 0xA0,
    Windows8_1 = 0xB0,
    Windows10 = 0xC0,
};

// The running Windows version. Tests may set an override (None restores the real query).
WindowsVersion runningWindowsVersion();
void setWindowsVersionOverride(WindowsVersion version);

// Whether the key names the running Windows; genericMatch tells whether "windows" matched.
bool matchesRunningOs(const QString& key, bool& genericMatch);

// Whether an operating-system list (keys separated by ";") applies, against the simulated key when
// one is given, else against the running system. genericMatch: the generic flag of the deciding key
// (false for an empty list and under a simulated key).
bool osListApplies(const QString& osList, const QString& simulatedKey, bool* genericMatch = nullptr);
