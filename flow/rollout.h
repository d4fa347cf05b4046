#pragma once
#include <QByteArray>
#include <QMap>
#include <QString>

// A staged rollout as the catalogue's loading met it (flow/rolloutcheck.h): what the rollout file
// of the loaded year said and where this machine stands in it.
struct RolloutSeen {
    // How this machine came to load the release, or why it did not.
    enum class Machine {
        InShare,     // its place lies within the share
        Early,       // taken in early (--early)
        Installed,   // it has this release (or a later one) already and keeps it
        Later,       // outside the share: it stays on the release before
        Halted,      // the share is 0: the release goes to no machine that lacks it
        Pinned,      // the administrator's PinReleaseNumber holds the release back
    };

    bool present = false;      // a valid rollout file was in force for the loaded catalogue year
    quint64 release = 0;
    quint16 share = 0;         // hundredths of a percent
    quint64 sequence = 0;
    int place = -1;            // 0 to 9999; -1: the machine has no identity
    Machine machine = Machine::Later;
    QByteArray contentHash;    // the catalogue of the release rolled out

    bool taken() const
    {
        return present && (machine == Machine::InShare || machine == Machine::Early || machine == Machine::Installed);
    }
};

// Whether this run may take the machine into a rollout before its turn.
enum class EarlyRollout { No, Asked };
