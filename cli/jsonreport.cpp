#include "cli/jsonreport.h"

#include "cli/runsummary.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

constexpr int formatVersion = 1;

QString machineName(RolloutSeen::Machine machine)
{
    switch (machine) {
    case RolloutSeen::Machine::InShare:
        return QStringLiteral("inShare");
    case RolloutSeen::Machine::Early:
        return QStringLiteral("early");
    case RolloutSeen::Machine::Installed:
        return QStringLiteral("installed");
    case RolloutSeen::Machine::Later:
        return QStringLiteral("later");
    case RolloutSeen::Machine::Halted:
        return QStringLiteral("halted");
    case RolloutSeen::Machine::Pinned:
        return QStringLiteral("pinned");
    }
    return QStringLiteral("later");
}

QJsonValue rolloutJson(const std::optional<RolloutSeen>& rollout)
{
    if (!rollout)
        return QJsonValue::Null;
    return QJsonObject{
        {QStringLiteral("release"), QString::number(rollout->release)},
        {QStringLiteral("share"), int(rollout->share)},
        {QStringLiteral("sequence"), QString::number(rollout->sequence)},
        {QStringLiteral("place"), rollout->place < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(rollout->place)},
        {QStringLiteral("machine"), machineName(rollout->machine)},
        {QStringLiteral("taken"), rollout->taken()},
    };
}

QJsonValue undoJson(const std::optional<RunFacts::Undo>& undo)
{
    if (!undo)
        return QJsonValue::Null;
    return QJsonObject{
        {QStringLiteral("undone"), undo->undone},
        {QStringLiteral("heldRelease"), undo->heldRelease.isEmpty() ? QJsonValue() : QJsonValue(undo->heldRelease)},
    };
}

QJsonValue catalogueJson(const std::optional<RunFacts::Catalogue>& catalogue)
{
    if (!catalogue)
        return QJsonValue::Null;
    // A release number may exceed what a JSON reader keeps exactly as a number: it is text.
    const QJsonValue release = catalogue->release == 0 ? QJsonValue(QJsonValue::Null)
                                                      : QJsonValue(QString::number(catalogue->release));
    return QJsonObject{
        {QStringLiteral("loaded"), catalogue->loaded},
        {QStringLiteral("year"), catalogue->year == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(catalogue->year)},
        {QStringLiteral("source"), catalogue->offline ? QStringLiteral("offline") : QStringLiteral("server")},
        {QStringLiteral("signatureChecked"), catalogue->signatureChecked},
        {QStringLiteral("verified"), catalogue->verified},
        {QStringLiteral("release"), release},
        {QStringLiteral("rollout"), rolloutJson(catalogue->rollout)},
    };
}

// The value is evaluated before the call even when known is false, so a caller must be able to
// form it in either case.
QJsonValue nullable(bool known, const QJsonValue& value)
{
    return known ? value : QJsonValue(QJsonValue::Null);
}

QJsonValue componentsJson(const std::optional<RunFacts::Choice>& choice)
{
    if (!choice)
        return QJsonValue::Null;
    QJsonArray components;
    for (const RunFacts::Component& component : choice->components) {
        components.append(QJsonObject{{QStringLiteral("name"), component.name},
                                      {QStringLiteral("version"), component.version}});
    }
    return components;
}

QString transferName(const DifferingFile& file)
{
    if (file.timesOnly)
        return QStringLiteral("times");
    if (file.inHand)
        return QStringLiteral("staged");
    return file.deltaBytes >= 0 ? QStringLiteral("delta") : QStringLiteral("full");
}

// Bytes as JSON numbers: exact up to 2^53, far beyond any installation.
QJsonValue filesJson(const std::optional<QList<DifferingFile>>& files)
{
    if (!files)
        return QJsonValue::Null;
    QJsonArray list;
    for (const DifferingFile& file : *files) {
        const bool delta = file.deltaBytes >= 0 && !file.inHand && !file.timesOnly;
        list.append(QJsonObject{
            {QStringLiteral("path"), file.targetPath},
            {QStringLiteral("bytes"), double(file.bodyBytes)},
            {QStringLiteral("transfer"), transferName(file)},
            {QStringLiteral("deltaBytes"), nullable(delta, double(file.deltaBytes))},
        });
    }
    return list;
}

QJsonObject transferJson(const RunFacts& facts)
{
    qint64 full = 0;
    qint64 withDeltas = 0;
    int toFetch = 0;
    for (const DifferingFile& file : facts.files.value_or(QList<DifferingFile>())) {
        if (file.inHand || file.timesOnly)
            continue;
        ++toFetch;
        full += file.bodyBytes;
        withDeltas += file.deltaBytes >= 0 ? file.deltaBytes : file.bodyBytes;
    }
    return QJsonObject{
        {QStringLiteral("files"), toFetch},
        {QStringLiteral("bytesFull"), double(full)},
        {QStringLiteral("bytesWithDeltas"), double(withDeltas)},
        {QStringLiteral("bytesFetched"), double(facts.bytesFetched)},
    };
}

// A proxy's password never goes into a report.
QString withoutPassword(const QString& url)
{
    return QUrl(url).toString(QUrl::RemovePassword);
}

QJsonValue policyJson(const RunFacts& facts)
{
    const UpdatePolicy& policy = facts.policy;
    if (policy.source.isEmpty())
        return QJsonValue::Null;
    QJsonObject values;
    if (policy.updatesDisabled)
        values.insert(QStringLiteral("UpdatesDisabled"), *policy.updatesDisabled);
    if (policy.maxRelease)
        values.insert(QStringLiteral("PinReleaseNumber"), QString::number(*policy.maxRelease));
    if (policy.maxCatalogueYear)
        values.insert(QStringLiteral("PinCatalogueYear"), *policy.maxCatalogueYear);
    if (policy.deferDays)
        values.insert(QStringLiteral("DeferDays"), *policy.deferDays);
    if (policy.betaAllowed)
        values.insert(QStringLiteral("AllowBeta"), *policy.betaAllowed);
    if (policy.earlyRolloutAllowed)
        values.insert(QStringLiteral("AllowEarlyRollout"), *policy.earlyRolloutAllowed);
    if (!policy.servers.isEmpty())
        values.insert(QStringLiteral("UpdateServers"), QJsonArray::fromStringList(policy.servers));
    if (!policy.proxy.isEmpty())
        values.insert(QStringLiteral("Proxy"), withoutPassword(policy.proxy));
    if (policy.allOrNothing)
        values.insert(QStringLiteral("AllOrNothing"), *policy.allOrNothing);
    if (policy.keepUndo)
        values.insert(QStringLiteral("KeepUndo"), *policy.keepUndo);
    return QJsonObject{
        {QStringLiteral("source"), policy.source},
        {QStringLiteral("values"), values},
        {QStringLiteral("problems"), QJsonArray::fromStringList(facts.policyProblems)},
        {QStringLiteral("refused"), QJsonArray::fromStringList(facts.policyRefusals)},
    };
}

QJsonObject settingsJson(const RunFacts& facts)
{
    return QJsonObject{
        {QStringLiteral("servers"), QJsonArray::fromStringList(facts.servers)},
        {QStringLiteral("proxy"), facts.proxy.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(withoutPassword(facts.proxy))},
    };
}

} // namespace

QString outcomeName(RunOutcome::Happened happened)
{
    switch (happened) {
    case RunOutcome::Happened::Installed:
        return QStringLiteral("installed");
    case RunOutcome::Happened::Undone:
        return QStringLiteral("undone");
    case RunOutcome::Happened::Failed:
        return QStringLiteral("failed");
    case RunOutcome::Happened::UsageError:
        return QStringLiteral("usageError");
    case RunOutcome::Happened::ApplicationRunning:
        return QStringLiteral("applicationRunning");
    case RunOutcome::Happened::RightsMissing:
        return QStringLiteral("rightsMissing");
    case RunOutcome::Happened::CatalogueRefused:
        return QStringLiteral("catalogueRefused");
    case RunOutcome::Happened::AnotherRun:
        return QStringLiteral("anotherRun");
    case RunOutcome::Happened::UpToDate:
        return QStringLiteral("upToDate");
    case RunOutcome::Happened::UpdatesAvailable:
        return QStringLiteral("updatesAvailable");
    case RunOutcome::Happened::HeldByPolicy:
        return QStringLiteral("heldByPolicy");
    }
    return QStringLiteral("failed");
}

QByteArray runJson(const RunFacts& facts, const RunOutcome& outcome)
{
    const ExitCode code = exitCodeOf(outcome.happened);
    const std::optional<RunFacts::Choice>& choice = facts.choice;
    const QJsonObject document{
        {QStringLiteral("format"), formatVersion},
        {QStringLiteral("exitCode"), int(code)},
        {QStringLiteral("outcome"), outcomeName(outcome.happened)},
        {QStringLiteral("reason"), reasonName(outcome.reason)},
        {QStringLiteral("undo"), undoJson(facts.undo)},
        {QStringLiteral("checkOnly"), facts.checkOnly},
        {QStringLiteral("catalogue"), catalogueJson(facts.catalogue)},
        {QStringLiteral("edition"), nullable(choice && choice->edition != 0, choice ? choice->edition : 0)},
        {QStringLiteral("bit64"), nullable(bool(choice), choice && choice->bit64)},
        {QStringLiteral("beta"), nullable(bool(choice), choice && choice->beta)},
        {QStringLiteral("components"), componentsJson(choice)},
        {QStringLiteral("files"), filesJson(facts.files)},
        {QStringLiteral("transfer"), transferJson(facts)},
        {QStringLiteral("errors"), QJsonArray::fromStringList(facts.errors)},
        {QStringLiteral("policy"), policyJson(facts)},
        {QStringLiteral("settings"), settingsJson(facts)},
    };
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}
