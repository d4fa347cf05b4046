#include "cli/progressthrottle.h"

#include <QtTest>

// Progress written line by line keeps a gap between its lines, whatever the pace of the calls.
class TestProgressThrottle : public QObject
{
    Q_OBJECT
private slots:
    void keepsTheGap_data()
    {
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<QList<bool>>("admitted");
        QTest::newRow("first at once") << QList<qint64>{5000} << QList<bool>{true};
        QTest::newRow("burst") << QList<qint64>{0, 1, 50, 199, 200, 201}
                               << QList<bool>{true, false, false, false, true, false};
        // The gap counts from the last line written, not from the last call.
        QTest::newRow("steady calls") << QList<qint64>{0, 150, 300, 450, 600, 750}
                                      << QList<bool>{true, false, true, false, true, false};
        QTest::newRow("slow calls") << QList<qint64>{0, 1000, 2000} << QList<bool>{true, true, true};
    }

    void keepsTheGap()
    {
        QFETCH(QList<qint64>, times);
        QFETCH(QList<bool>, admitted);
        ProgressThrottle throttle;
        QList<bool> result;
        for (qint64 time : times)
            result.append(throttle.admit(time));
        QCOMPARE(result, admitted);
    }
};

QTEST_GUILESS_MAIN(TestProgressThrottle)
#include "tst_progressthrottle.moc"
