#pragma once
#include <QTextBrowser>

// A read-only rich-text notice that opens links in the browser and is never taller than its text.
class NoticeView : public QTextBrowser
{
    Q_OBJECT
public:
    explicit NoticeView(const QString& html, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int contentHeight() const;
};
