#pragma once
#include "flow/updaterstate.h"
#include "core/logline.h"

class UpdateUi;

// The staged rollout of the state's catalogue year (packages/rolloutstatement.h). With trusted
// release keys configured the year's rollout file is fetched first; without one, or without the
// file, nothing changes and the year's "info_v2.bin" is loaded as always.
struct RolloutFiles {
    bool refused = false;   // the rollout file was refused: its red line is in the log
    QString pointerName;    // the pointer to load: "info_v2.bin", or "info_v2_next.bin" when the machine takes the rollout
    QString statementName;  // its statement
    QString heldLine;       // the policy's pin held the rollout's release back: the line that says so
};

// Checks the rollout file, places the machine and says which pointer to load; sets state.rollout
// and adds the sequence to sequences (release -> the highest sequence accepted). One plain line in
// logText says where the machine stands; a refusal appends the red line and sets refused.
RolloutFiles checkRollout(UpdaterState& state, UpdateUi& ui, LogText& logText, QMap<quint64, quint64>& sequences);

// After the statement of the rolled-out release was accepted: it must be the release and catalogue
// the rollout file names. False with the red line otherwise: the release is refused.
bool rolloutMatchesRelease(UpdaterState& state, const QByteArray& pointer, const QString& pointerUrl, LogText& logText);
