/*
 * Runs checkMirror over a folder and reports the result as lines for a reader and, if asked, as a
 * JSON document for a program. verifyMirror merges the trusted keys, runs the check, prints the
 * years before the problems and reduces the result to one status. The last line, the document and
 * the return value all derive from that status, so they agree on the outcome.
 */
#include "builder/tool/verifymirror.h"

#include "core/standardtext.h"
#include "packages/mirrorcheck.h"
#include "packages/releasestatement.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

void printLine(const QString& line)
{
    writeStandardText(StandardStream::Error, QStringLiteral("kv_update_builder: ") + line + QLatin1Char('\n'));
}

// A release or expiry of 0 is written as null, so that a program does not take it for a real
// release or for a date in 1970. Other releases go out as text, not as JSON numbers.
QJsonObject documentOf(const MirrorCheckResult& result, int status)
{
    QJsonArray years;
    for (const MirrorYear& year : result.years) {
        years.append(QJsonObject{
            {QStringLiteral("year"), year.year},
            {QStringLiteral("release"), year.release == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::number(year.release))},
            {QStringLiteral("expires"), year.expiresAt == 0 ? QJsonValue(QJsonValue::Null)
                 : QJsonValue(QDateTime::fromSecsSinceEpoch(year.expiresAt, Qt::UTC).toString(Qt::ISODate))},
            {QStringLiteral("payloads"), year.payloads},
            {QStringLiteral("deltas"), year.deltas},
        });
    }
    QJsonArray problems;
    for (const MirrorProblem& problem : result.problems) {
        problems.append(QJsonObject{{QStringLiteral("kind"), mirrorProblemKindName(problem.kind)},
                                    {QStringLiteral("path"), problem.path},
                                    {QStringLiteral("reason"), problem.reason}});
    }
    // Status 1 ends up as "failed", and so would a new status that gets no branch here.
    const QString outcome = status == 0 ? QStringLiteral("good")
        : status == 5                   ? QStringLiteral("catalogueRefused")
                                        : QStringLiteral("failed");
    return QJsonObject{{QStringLiteral("format"), 1},
                       {QStringLiteral("exitCode"), status},
                       {QStringLiteral("outcome"), outcome},
                       {QStringLiteral("signatureChecked"), result.statementsChecked},
                       {QStringLiteral("years"), years},
                       {QStringLiteral("problems"), problems}};
}

} // namespace

int verifyMirror(const MirrorCommand& command)
{
    MirrorCheckOptions options;
    QStringList rejected;
    const QString keys = QString::fromUtf8(KV_DEFAULT_TRUSTED_KEYS) + QLatin1Char(' ') + command.trustedKeys.join(QLatin1Char(' '));
    options.trustedKeys = parseTrustedKeys(keys, &rejected);
    // One unreadable key ends the run before the folder is checked, and no document is written
    // even with --json.
    if (!rejected.isEmpty()) {
        printLine(QStringLiteral("not a base64 Ed25519 public key: %1").arg(rejected.join(QStringLiteral(", "))));
        return 2;
    }
    options.now = QDateTime::currentSecsSinceEpoch();
    options.workers = command.workers;
    const MirrorCheckResult result = checkMirror(command.folder, options);
    if (!result.statementsChecked)
        printLine(QStringLiteral("no trusted release key: the signed statements are not checked (--trusted-key)"));
    for (const MirrorYear& year : result.years) {
        printLine(QStringLiteral("%1: release %2, %3 payloads, %4 deltas checked")
                      .arg(year.year)
                      .arg(year.release == 0 ? QStringLiteral("-") : QString::number(year.release))
                      .arg(year.payloads)
                      .arg(year.deltas));
    }
    // All three texts go into one arg call, so a path that holds "%3" is printed as it is and not
    // filled with the reason.
    for (const MirrorProblem& problem : result.problems)
        printLine(QStringLiteral("%1: %2: %3").arg(mirrorProblemKindName(problem.kind), problem.path, problem.reason));
    if (result.years.isEmpty())
        printLine(QStringLiteral("no info_v2.bin in %1 or its year folders").arg(command.folder));
    // A refused statement takes precedence over other problems: 1 is left for results that are
    // neither good nor refused.
    const int status = result.good() ? 0 : result.refused() ? 5 : 1;
    printLine(status == 0 ? QStringLiteral("mirror good") : QStringLiteral("mirror not usable"));
    if (command.json)
        writeStandardText(StandardStream::Output,
                          QString::fromUtf8(QJsonDocument(documentOf(result, status)).toJson(QJsonDocument::Indented)));
    return status;
}
