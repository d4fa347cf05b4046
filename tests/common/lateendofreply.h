#pragma once
#include <QCoreApplication>
#include <QEvent>
#include <QNetworkReply>
#include <QObject>
#include <QStringList>

// The network thread hands a failed reply's error and its end to the main thread as two queued
// calls; on a loaded machine the caller may go on between them. This holds back every later
// queued call to a reply that has reported its error, so that the reply stays running after
// its error for as long as the fixture lives, as it then would.
class LateEndOfReply : public QObject
{
public:
    LateEndOfReply() { QCoreApplication::instance()->installEventFilter(this); }
    ~LateEndOfReply() override { QCoreApplication::instance()->removeEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::MetaCall)
            return false;
        const auto* reply = qobject_cast<QNetworkReply*>(watched);
        return reply && reply->error() != QNetworkReply::NoError;
    }
};

// The warnings Qt writes while it lives (and hands them on to the handler before it).
class WarningRecorder
{
public:
    WarningRecorder()
    {
        current = this;
        previous = qInstallMessageHandler(&WarningRecorder::record);
    }
    ~WarningRecorder()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    QStringList warnings;

private:
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (current && type == QtWarningMsg)
            current->warnings.append(text);
        if (current && current->previous)
            current->previous(type, context, text);
    }
    static inline WarningRecorder* current = nullptr;
    QtMessageHandler previous = nullptr;
};
