#pragma once
#include <QMap>
#include <QString>

// Records in "rolloutinfo.dat" (flow/rolloutrecord.h) the sequence of every rollout file the
// loading accepted, where it is higher than the one recorded, so that an older share of the same
// release is refused from now on. Replaced as a whole, as the other records are. A record that
// cannot be written (an installation the user may not write) costs only that protection and
// fails nothing: true when it is current.
// folder: the installation, "/"-terminated; empty: none, nothing is recorded.
bool recordRolloutsSeen(const QString& folder, const QMap<quint64, quint64>& sequences);
