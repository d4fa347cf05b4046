/*
 * Shows catalogue notices as rich text that takes exactly the height its content needs, and sends
 * clicked links to the system browser after checking them. Scroll bars are off, so the size
 * methods must report the full text height or lines would be cut.
 */
#include "app/noticeview.h"

#include <QDesktopServices>
#include <QTextDocument>
#include <cmath>
#include <memory>

QUrl noticeLinkTarget(const QUrl& link, const QString& helpHost)
{
    if (link.scheme() == QLatin1String("https"))
        return link.host().isEmpty() ? QUrl() : link;
    // With help host H, the link a/b.htm opens /a/b.htm on H. An empty help host leaves a relative
    // link without a target.
    if (!link.scheme().isEmpty() || !link.host().isEmpty() || helpHost.isEmpty())
        return QUrl();
    return QUrl(QLatin1String("https://") + helpHost + QLatin1Char('/')).resolved(link);
}

NoticeView::NoticeView(const QString& html, const QString& helpHost, QWidget* parent) : QTextBrowser(parent)
{
    setReadOnly(true);
    // The view itself would load a relative or file: target in place of the notice.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [helpHost](const QUrl& link) {
        const QUrl target = noticeLinkTarget(link, helpHost);
        if (target.isValid())
            QDesktopServices::openUrl(target);
    });
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHtml(html);
}

int NoticeView::heightForWidth(int width) const
{
    // Lay out a copy at the width the layout offers; the shown document keeps its own layout.
    const std::unique_ptr<QTextDocument> copy(document()->clone());
    const int frame = 2 * frameWidth();
    // At width 300 with a frame width of 1, the text gets 298. The lower limit of 1 matters
    // because a negative text width would switch wrapping off.
    copy->setTextWidth(qMax(1, width - frame));
    return int(std::ceil(copy->size().height())) + frame;
}

QSize NoticeView::sizeHint() const
{
    const int width = QTextBrowser::sizeHint().width();
    return QSize(width, heightForWidth(this->width() > 1 ? this->width() : width));
}

// The minimum height equals the hinted height, so a layout that respects it cannot squeeze the
// notice below its text.
QSize NoticeView::minimumSizeHint() const
{
    return QSize(QTextBrowser::minimumSizeHint().width(), sizeHint().height());
}
