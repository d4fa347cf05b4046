#include "noticeview.h"

#include <QTextDocument>
#include <cmath>
#include <memory>

NoticeView::NoticeView(const QString& html, QWidget* parent) : QTextBrowser(parent)
{
    setReadOnly(true);
    setOpenExternalLinks(true);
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
    copy->setTextWidth(qMax(1, width - frame));
    return int(std::ceil(copy->size().height())) + frame;
}

QSize NoticeView::sizeHint() const
{
    const int width = QTextBrowser::sizeHint().width();
    return QSize(width, heightForWidth(this->width() > 1 ? this->width() : width));
}

QSize NoticeView::minimumSizeHint() const
{
    return QSize(QTextBrowser::minimumSizeHint().width(), sizeHint().height());
}
