#pragma once
#include "core/updatepolicy.h"

#include <QList>
#include <QString>
#include <QStringList>

// How an administrator's policy narrows what the search loads and installs. Each rule says in one
// line what it held back, so that the log and the CLI's --json name the policy.

// The catalogue years asked for, in order: next year's and this year's, none above the pinned year;
// when both lie above it, the pinned year's own folder.
QList<int> catalogueYearsToTry(int thisYear, const UpdatePolicy& policy);

// The servers asked for, in order: the policy's list, else the configured host.
QStringList serverHostsToTry(const QString& configuredHost, const UpdatePolicy& policy);

// Empty when the release may be installed; else the line that says why not. verifiedRelease 0:
// an unsigned release, whose number nobody vouches for.
QString pinnedReleaseRefusal(quint64 verifiedRelease, const UpdatePolicy& policy);

// Empty when the release may be installed now; else the line that says until when it is deferred.
// signedAt 0: its signing time is not known (no statement extension), so it is held back.
QString deferredReleaseRefusal(quint64 release, qint64 signedAt, qint64 now, const UpdatePolicy& policy);

// The line for a catalogue year the pin skips.
QString pinnedYearLine(int year, const UpdatePolicy& policy);

// Routes every request through the policy's proxy, when it names one; false with the reason
// when it names one that cannot be used (the system's settings then stay).
bool usePolicyProxy(const UpdatePolicy& policy, QString* errorText);

// The text shown when updates are turned off.
QString updatesDisabledText();
