#include "noticeview.h"

#include <QScrollBar>
#include <QTextDocument>

NoticeView::NoticeView(const QString& html, QWidget* parent) : QTextBrowser(parent)
{
    setReadOnly(true);
    setOpenExternalLinks(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHtml(html);
}

int NoticeView::contentHeight() const
{
    return int(document()->size().height()) + 2 * frameWidth() + 2;
}

QSize NoticeView::sizeHint() const
{
    return QSize(QTextBrowser::sizeHint().width(), contentHeight());
}

QSize NoticeView::minimumSizeHint() const
{
    return QSize(QTextBrowser::minimumSizeHint().width(), contentHeight());
}

void NoticeView::resizeEvent(QResizeEvent* event)
{
    QTextBrowser::resizeEvent(event);
    // The text wraps anew at every width, and with it the height the notice needs.
    const int before = contentHeight();
    document()->setTextWidth(viewport()->width());
    if (contentHeight() != before)
        updateGeometry();
}
