#pragma once
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// What an administrator decided about this PC's updates. It is read only from where no user can
// write: on Windows the key that Group Policy and Intune write (updatePolicyLocation()), elsewhere a
// file owned by root that nobody else may write. A policy wins over the command line and the
// environment; a value that is not set leaves the updater's own behaviour.
struct UpdatePolicy {
    QString source;                       // where the policy was read; empty when none is set
    std::optional<bool> updatesDisabled;  // "UpdatesDisabled"
    std::optional<quint64> maxRelease;    // "PinReleaseNumber": no release above it is installed
    std::optional<int> maxCatalogueYear;  // "PinCatalogueYear": no catalogue of a later year
    std::optional<int> deferDays;         // "DeferDays": a release only this many days after its signing
    std::optional<bool> betaAllowed;      // "AllowBeta"
    std::optional<bool> earlyRolloutAllowed; // "AllowEarlyRollout": false, --early is not heeded
    QStringList servers;                  // "UpdateServers": hosts in the order they are tried
    QString proxy;                        // "Proxy": http://HOST:PORT or socks5://HOST:PORT
    std::optional<bool> allOrNothing;     // "AllOrNothing": every run as with --all-or-nothing
    std::optional<bool> keepUndo;         // "KeepUndo": false keeps no undo store after a run
    // Values that are set but could not be read, each as "Name: reason"; such a value is not applied.
    QStringList problems;

    bool isEmpty() const;
    bool updatesOff() const { return updatesDisabled == true; }
};

// The value names, in the order the reports list them; the registry's and the file's names alike.
QStringList updatePolicyValueNames();

// Reads the policy of this PC. Never fails: a source that cannot be trusted or read yields an
// empty policy whose problems say why.
UpdatePolicy readUpdatePolicy();

// Where readUpdatePolicy() looks: the registry key on Windows, the file elsewhere.
QString updatePolicyLocation();

// The policy from named values (names compared without case, as the registry does); numbers may
// come as numbers or as decimal text. source names where they came from.
UpdatePolicy updatePolicyFromValues(const QMap<QString, QVariant>& values, const QString& source);

// The policy file's text: "Name=Value" lines, "#" starts a comment line.
QMap<QString, QVariant> parseUpdatePolicyText(const QByteArray& text, QStringList* problems);
