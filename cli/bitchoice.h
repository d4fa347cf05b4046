#pragma once
#include <QString>

// Whether the installed-version record of installationFolder holds the 64-bit line (its fifth),
// which then decides between a catalogue's 32-bit and 64-bit components.
bool recordNamesBitness(const QString& installationFolder);

// Whether QSysInfo::currentCpuArchitecture()'s name is that of a 64-bit machine.
bool is64BitArchitecture(const QString& architecture);
