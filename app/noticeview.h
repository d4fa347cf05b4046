#pragma once
#include <QTextBrowser>

// A read-only rich-text notice that opens links in the browser and is never taller than its
// text needs at the width it gets.
class NoticeView : public QTextBrowser
{
    Q_OBJECT
public:
    explicit NoticeView(const QString& html, QWidget* parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};
