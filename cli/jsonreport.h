#pragma once
#include "flow/rollout.h"
#include "flow/runoutcome.h"
#include "flow/updatesearch.h"
#include "cli/exitcodes.h"
#include "core/updatepolicy.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What an unattended run found and did, for the one JSON document it prints at its end with
// --json (docs/cli-json.md describes every field).
struct RunFacts {
    struct Catalogue {
        bool loaded = false;
        int year = 0;                  // 0: not known
        bool offline = false;          // from an offline archive rather than the server
        bool signatureChecked = false; // a trusted release key is configured
        bool verified = false;         // its signed statement was accepted
        quint64 release = 0;           // the statement's release number; 0: none
        std::optional<RolloutSeen> rollout; // the staged rollout of the loaded year; empty: none
    };
    struct Component {
        QString name;
        QString version;
    };
    struct Choice {
        int edition = 0;
        bool bit64 = false;
        bool beta = false;
        QList<Component> components;
    };

    struct Undo {
        bool undone = false;  // --undo took the last run back
        QString heldRelease;  // the release the search held as taken back; empty: none
    };

    bool checkOnly = false;
    std::optional<Undo> undo;           // empty: neither --undo nor a release held as taken back
    std::optional<Catalogue> catalogue; // empty: the run ended before it asked for one
    std::optional<Choice> choice;       // empty: the run ended before the components were chosen
    std::optional<QList<DifferingFile>> files; // empty: the run ended before the search finished
    qint64 bytesFetched = 0;
    QStringList errors;
    // The administrator's policy in force, what of it could not be read, what it refused; and
    // the servers and proxy the run used.
    UpdatePolicy policy;
    QStringList policyProblems;
    QStringList policyRefusals;
    QStringList servers;
    QString proxy; // empty: the system's settings
};

// The document: UTF-8 JSON, one object, ended by a line break.
QByteArray runJson(const RunFacts& facts, const RunOutcome& outcome);
// The outcome's name in the document: "installed", "upToDate", ...; "undone" for a successful --undo.
QString outcomeName(RunOutcome::Happened happened);
