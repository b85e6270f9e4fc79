/*
 * Each handler emits its signal before the base class runs, passing the label itself so one slot
 * can serve several labels.
 */
#include "ui/my_hover_label.h"

void QMyHoverLabel::mousePressEvent(QMouseEvent *event)
{
    emit mouseClickEvent(*this, event);
    QLabel::mousePressEvent(event);
}

void QMyHoverLabel::enterEvent(QEvent *event)
{
    emit mouseEnterEvent(*this, event);
    QWidget::enterEvent(event);
}

void QMyHoverLabel::leaveEvent(QEvent *event)
{
    emit mouseLeaveEvent(*this, event);
    QWidget::leaveEvent(event);
}
