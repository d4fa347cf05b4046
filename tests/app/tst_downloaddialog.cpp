#include "faultypeer.h"
#include "app/progressdialog.h"
#include "transfer/downloader.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// The downloader waiting in the window's progress dialog, shown on screen: the dialog's title and
// its cancel controls. The dialog on its own is in tst_progressdialog.cpp, the downloader on its
// own in tests/transfer/tst_downloader.cpp.
class tst_DownloadDialog : public QObject
{
    Q_OBJECT
private slots:
    void cancelOnAnOnScreenDialog_data();
    void cancelOnAnOnScreenDialog();
};

void tst_DownloadDialog::cancelOnAnOnScreenDialog_data()
{
    QTest::addColumn<QString>("control");
    QTest::newRow("button") << QStringLiteral("button");
    QTest::newRow("Escape") << QStringLiteral("escape");
    QTest::newRow("Return") << QStringLiteral("return");
}

void tst_DownloadDialog::cancelOnAnOnScreenDialog()
{
    QFETCH(QString, control);
    FaultyPeer peer(FaultyPeer::Behaviour::NeverAnswers);
    QVERIFY(peer.listen(QHostAddress::LocalHost));
    // No time limit: only the cancel control (or the safety net below) can end this download.
    DownloadSettings settings(QStringLiteral("http://127.0.0.1:%1/x.bin").arg(peer.serverPort()),
                              QStringLiteral("Lade Datei..."), QStringLiteral("a"), 0);
    DialogTransferWait onScreen(nullptr, DialogTransferWait::Placement::OnScreen);
    settings.wait = &onScreen;
    QString title;
    bool active = false;
    QTimer::singleShot(0, this, [&title, &active, control] {
        auto* dialog = qobject_cast<CProgressDlgEx*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        title = dialog->windowTitle();
        dialog->activateWindow();
        active = QTest::qWaitForWindowActive(dialog);
        if (control == QLatin1String("button"))
            QTest::mouseClick(dialog->cancelButtonWidget(), Qt::LeftButton);
        else
            QTest::keyClick(dialog, control == QLatin1String("escape") ? Qt::Key_Escape : Qt::Key_Return);
    });
    bool safetyNet = false;
    QTimer net;
    net.setSingleShot(true);
    connect(&net, &QTimer::timeout, this, [&safetyNet] {
        safetyNet = true;
        if (QWidget* dialog = QApplication::activeModalWidget())
            dialog->close();
    });
    net.start(60000);
    CDownloader downloader;
    QVERIFY(!downloader.download(settings));
    QVERIFY(!safetyNet);
    QVERIFY(active);
    QCOMPARE(title, QStringLiteral("Lade Datei..."));
    QVERIFY(downloader.errorString.isEmpty());
}

QTEST_MAIN(tst_DownloadDialog)
#include "tst_downloaddialog.moc"
