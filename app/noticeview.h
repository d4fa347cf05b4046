#pragma once
#include <QTextBrowser>
#include <QUrl>

// What a click on a link of a notice opens in the system browser: an https link as it is; a
// relative link (no scheme, no host) on the help site over https; nothing (an empty URL) for any
// other link (http:, file:, javascript:, mailto:, a host without a scheme).
QUrl noticeLinkTarget(const QUrl& link, const QString& helpHost);

// A read-only rich-text notice that opens links in the browser and is never taller than its
// text needs at the width it gets. A click never loads anything into the notice itself.
class NoticeView : public QTextBrowser
{
    Q_OBJECT
public:
    NoticeView(const QString& html, const QString& helpHost, QWidget* parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};
