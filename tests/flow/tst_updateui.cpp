/*
 * Checks the user side of the update flow without a display: message names, the answers a
 * ScriptedUi gives, the translation of a SearchResult into a RunOutcome with its boxes, and the
 * names and texts of the outcome reasons. Qt Test runs the private slots, and a slot ending in
 * _data fills the table its namesake is run with, once per row. Each row builds its own
 * ScriptedUi, queues the answers first, then triggers the messages and reads back what was
 * recorded, so no state passes from row to row.
 */
#include "flow/runoutcome.h"
#include "flow/updatesearch.h"
#include "flow/updateui.h"
#include "scriptedui.h"

#include <QSet>
#include <QtTest>

// Lets a MessageId travel through the QVariant-based test table; addColumn<MessageId> and its
// QFETCH don't compile without it.
Q_DECLARE_METATYPE(MessageId)

// The flow's user side as its rules see it: the stable message names, and the test double's
// answers by the kind of each message.
class TestUpdateUi : public QObject
{
    Q_OBJECT

private slots:
    void namesAreStableAndDistinct();
    void answersFitTheMessagesKind_data();
    void answersFitTheMessagesKind();
    void searchOutcome_data();
    void searchOutcome();
    void everyReasonIsNamedTextedAndDocumented();
};

void TestUpdateUi::namesAreStableAndDistinct()
{
    // Written out by hand, so a new id is checked only once it is added here.
    const QList<MessageId> all{MessageId::AnotherRun, MessageId::LockRefused, MessageId::OfflineArchive,
                               MessageId::ArchiveStatement, MessageId::TypeConflict, MessageId::SearchResult, MessageId::BetaConfirmation,
                               MessageId::SettingsChanged, MessageId::CallerRunning, MessageId::CallerStillRunning,
                               MessageId::ConfirmYear, MessageId::ConfirmStart, MessageId::RenameDataFolder,
                               MessageId::BothDataFolders, MessageId::RenameFailed, MessageId::RestartElevated,
                               MessageId::RestartFailed, MessageId::InstallResult};
    QSet<QString> names;
    for (MessageId id : all)
        names.insert(messageIdName(id));
    // The set drops duplicates: if two of the 18 ids shared a name, 17 would be compared with 18.
    QCOMPARE(names.size(), all.size());
    // A single id with an empty name would still count as distinct, so the size alone doesn't
    // reveal it.
    QVERIFY(!names.contains(QString()));
    QCOMPARE(messageIdName(MessageId::ConfirmStart), QStringLiteral("confirmStart"));
    QCOMPARE(messageIdName(MessageId::RestartElevated), QStringLiteral("restartElevated"));
}

void TestUpdateUi::answersFitTheMessagesKind_data()
{
    QTest::addColumn<MessageId>("id");
    QTest::addColumn<bool>("asQuestion");
    QTest::addColumn<int>("unexpected");
    // The answer is stored as int, which QTest can hold and print without a metatype declaration
    // for the enum.
    QTest::addColumn<int>("answer");
    QTest::newRow("a question asked as one") << MessageId::ConfirmStart << true << 0 << int(UpdateUi::Answer::Yes);
    QTest::newRow("a notice shown as one") << MessageId::SearchResult << false << 0 << int(UpdateUi::Answer::Ok);
    // A message shown with the other kind's buttons is a fault of the flow, never answered Yes.
    QTest::newRow("a question shown as a notice") << MessageId::RestartElevated << false << 1
                                                  << int(UpdateUi::Answer::Ok);
    // The test queues a Yes for this row, yet No must come back and one unexpected message be
    // counted.
    QTest::newRow("a notice asked as a question") << MessageId::InstallResult << true << 1
                                                  << int(UpdateUi::Answer::No);
}

void TestUpdateUi::answersFitTheMessagesKind()
{
    QFETCH(MessageId, id);
    QFETCH(bool, asQuestion);
    QFETCH(int, unexpected);
    QFETCH(int, answer);
    ScriptedUi ui;
    // The queued answer fits the buttons, not the id, so in the mismatched rows only the id's kind
    // can make the message unexpected.
    if (asQuestion)
        ui.yes();
    else
        ui.ok();
    const UserMessage message{id, QStringLiteral("Titel:"), QStringLiteral("Text"),
                              asQuestion ? UserMessage::Buttons::YesNo : UserMessage::Buttons::Ok};
    QCOMPARE(int(ui.show(message)), answer);
    QCOMPARE(ui.unexpected(), unexpected);
    // The message is recorded even when it counts as unexpected.
    QCOMPARE(ui.ids(), QList<MessageId>{id});
}

// Runs on a QCoreApplication, so no display is needed. Slots defined further down are still found,
// because moc works from the class declaration.
QTEST_GUILESS_MAIN(TestUpdateUi)
#include "tst_updateui.moc"

void TestUpdateUi::searchOutcome_data()
{
    QTest::addColumn<int>("searched");  // SearchResult::Outcome
    QTest::addColumn<int>("stop");      // SearchResult::StopReason
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("held");     // the release was taken back by --undo
    QTest::addColumn<int>("happened");  // RunOutcome::Happened
    QTest::addColumn<int>("reason");    // RunOutcome::Reason
    QTest::addColumn<QStringList>("boxes");
    using S = SearchResult;
    using H = RunOutcome::Happened;
    using R = RunOutcome::Reason;
    // Two files give 2 * 750000 = 1500000 bytes, which the second box shows as 1.5 MB.
    QTest::newRow("files to update") << int(S::Outcome::Finished) << int(S::StopReason::None) << 2 << false
        << int(H::UpdatesAvailable) << int(R::None)
        << QStringList{"Es sind keine Fehler aufgetreten.", "2 Datei(en) (1.5 MB) können aktualisiert werden."};
    // Two boxes are expected here as well, although both carry the same text.
    QTest::newRow("all current") << int(S::Outcome::Finished) << int(S::StopReason::None) << 0 << false
        << int(H::UpToDate) << int(R::None) << QStringList{"Alle Dateien sind aktuell.", "Alle Dateien sind aktuell."};
    // Also ends as UpToDate with no files; the reason alone tells it from the row above, and no
    // box is shown.
    QTest::newRow("held as undone") << int(S::Outcome::Finished) << int(S::StopReason::None) << 0 << true
        << int(H::UpToDate) << int(R::ReleaseUndone) << QStringList();
    // A type conflict is an outcome of its own, so its stop reason stays None; the Stopped rows
    // below get their reason from the StopReason.
    QTest::newRow("type conflict") << int(S::Outcome::TypeConflict) << int(S::StopReason::None) << 0 << false
        << int(H::Failed) << int(R::TypeConflict) << QStringList();
    QTest::newRow("invalid target path") << int(S::Outcome::Stopped) << int(S::StopReason::InvalidTargetPath) << 0
        << false << int(H::Failed) << int(R::InvalidTargetPath) << QStringList();
    QTest::newRow("read failed") << int(S::Outcome::Stopped) << int(S::StopReason::ReadFailed) << 0 << false
        << int(H::Failed) << int(R::ReadFailed) << QStringList();
    // The one stop reason here whose outcome reason has a different name: StagingFailed becomes
    // FetchFailed.
    QTest::newRow("staging failed") << int(S::Outcome::Stopped) << int(S::StopReason::StagingFailed) << 0 << false
        << int(H::Failed) << int(R::FetchFailed) << QStringList();
}

// A search's result as the outcome it ends a run with, and the boxes that outcome is shown with.
void TestUpdateUi::searchOutcome()
{
    QFETCH(int, searched);
    QFETCH(int, stop);
    QFETCH(int, count);
    QFETCH(bool, held);
    QFETCH(int, happened);
    QFETCH(int, reason);
    QFETCH(QStringList, boxes);
    SearchResult result;
    result.outcome = SearchResult::Outcome(searched);
    result.reason = SearchResult::StopReason(stop);
    result.count = count;
    result.bytes = count * 750000;
    result.heldAsUndone = held;
    // The value only has to come through outcomeOf() unchanged, and stay empty when nothing is
    // held.
    result.heldRelease = held ? QStringLiteral("20270101000000") : QString();
    const RunOutcome outcome = outcomeOf(result);
    QCOMPARE(int(outcome.happened), happened);
    QCOMPARE(int(outcome.reason), reason);
    QCOMPARE(outcome.files, happened == int(RunOutcome::Happened::Failed) ? 0 : count);
    QCOMPARE(outcome.heldRelease, result.heldRelease);

    ScriptedUi ui;
    // One Ok per expected box, queued before showOutcome() asks for it. With an empty list nothing
    // is queued, and the comparison of texts then demands that no box appeared.
    for (int i = 0; i < boxes.size(); ++i)
        ui.ok();
    ui.showOutcome(outcome);
    QCOMPARE(ui.texts(), boxes);
    for (const ScriptedUi::Seen& seen : ui.seen()) {
        QCOMPARE(seen.id, MessageId::SearchResult);
        QCOMPARE(seen.title, QStringLiteral("Ergebnis:"));
    }
    QCOMPARE(ui.unexpected(), 0);
}

// Each reason has its own name for scripts, listed in the JSON document's description, and a German text.
void TestUpdateUi::everyReasonIsNamedTextedAndDocumented()
{
    QFile description(QStringLiteral(KV_SOURCE_DIR "/docs/cli-json.md"));
    QVERIFY(description.open(QIODevice::ReadOnly));
    const QString documented = QString::fromUtf8(description.readAll());
    QSet<QString> names;
    // The loop relies on the reasons being numbered without gaps from 0 and on WritingFailed being
    // the last; a reason added behind it would go unchecked unless this line is changed too.
    const int last = int(RunOutcome::Reason::WritingFailed);
    for (int i = 0; i <= last; ++i) {
        const auto reason = RunOutcome::Reason(i);
        const QString name = reasonName(reason);
        names.insert(name);
        // The backticks are part of the search, so a name that merely occurs inside a longer word
        // doesn't count as documented.
        QVERIFY2(documented.contains("`" + name + "`"), qPrintable(name));
        // Works both ways: None must have no text, and every other reason must have one.
        QCOMPARE(reasonText(reason).isEmpty(), reason == RunOutcome::Reason::None);
    }
    // Counting starts at 0, so last + 1 reasons were visited; a smaller set means two of them
    // share a name.
    QCOMPARE(names.size(), last + 1);
}
