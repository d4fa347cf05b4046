#include "flow/updateui.h"
#include "scriptedui.h"

#include <QSet>
#include <QtTest>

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
};

void TestUpdateUi::namesAreStableAndDistinct()
{
    const QList<MessageId> all{MessageId::AnotherRun, MessageId::LockRefused, MessageId::OfflineArchive,
                               MessageId::ArchiveStatement, MessageId::TypeConflict, MessageId::SearchResult, MessageId::BetaConfirmation,
                               MessageId::SettingsChanged, MessageId::CallerRunning, MessageId::CallerStillRunning,
                               MessageId::ConfirmYear, MessageId::ConfirmStart, MessageId::RenameDataFolder,
                               MessageId::BothDataFolders, MessageId::RenameFailed, MessageId::RestartElevated,
                               MessageId::RestartFailed, MessageId::InstallResult};
    QSet<QString> names;
    for (MessageId id : all)
        names.insert(messageIdName(id));
    QCOMPARE(names.size(), all.size());
    QVERIFY(!names.contains(QString()));
    QCOMPARE(messageIdName(MessageId::ConfirmStart), QStringLiteral("confirmStart"));
    QCOMPARE(messageIdName(MessageId::RestartElevated), QStringLiteral("restartElevated"));
}

void TestUpdateUi::answersFitTheMessagesKind_data()
{
    QTest::addColumn<MessageId>("id");
    QTest::addColumn<bool>("asQuestion");
    QTest::addColumn<int>("unexpected");
    QTest::addColumn<int>("answer");
    QTest::newRow("a question asked as one") << MessageId::ConfirmStart << true << 0 << int(UpdateUi::Answer::Yes);
    QTest::newRow("a notice shown as one") << MessageId::SearchResult << false << 0 << int(UpdateUi::Answer::Ok);
    // A message shown with the other kind's buttons is a fault of the flow, never answered Yes.
    QTest::newRow("a question shown as a notice") << MessageId::RestartElevated << false << 1
                                                  << int(UpdateUi::Answer::Ok);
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
    if (asQuestion)
        ui.yes();
    else
        ui.ok();
    const UserMessage message{id, QStringLiteral("Titel:"), QStringLiteral("Text"),
                              asQuestion ? UserMessage::Buttons::YesNo : UserMessage::Buttons::Ok};
    QCOMPARE(int(ui.show(message)), answer);
    QCOMPARE(ui.unexpected(), unexpected);
    QCOMPARE(ui.ids(), QList<MessageId>{id});
}

QTEST_GUILESS_MAIN(TestUpdateUi)
#include "tst_updateui.moc"
