/*
 * Sizes the panel's session tree. sizeHint passes on the width and height the panel put in
 * fSizeHint. The count helpers walk every item recursively, children of collapsed rows included.
 * fitTextColumn narrows column 0 to the room left beside column 1 and gives each cut row its whole
 * text as tool tip; resizeEvent reruns it on every resize.
 */
#include "ui/notification_tree_widget.h"

#include <functional>

QSize TNotificationTreeWidget::sizeHint() const
{
    QSize hint = QTreeWidget::sizeHint();
    if (fSizeHint.width() > 0)
        hint.setWidth(fSizeHint.width());
    if (fSizeHint.height() > 0)
        hint.setHeight(fSizeHint.height());
    return hint;
}

int TNotificationTreeWidget::totalItemCount() const
{
    int count = 0;
    for (int i = 0; i < topLevelItemCount(); ++i)
        count += getItemCount(topLevelItem(i));
    return count;
}

int TNotificationTreeWidget::getItemCount(QTreeWidgetItem *aItem)
{
    int count = 1;
    for (int i = 0; i < aItem->childCount(); ++i)
        count += getItemCount(aItem->child(i));
    return count;
}

int TNotificationTreeWidget::wholeTextWidth(QTreeWidgetItem *aItem) const
{
    int width = sizeHintForIndex(indexFromItem(aItem, 0)).width();
    // Each ancestor adds one indentation step to the width the text needs.
    for (QTreeWidgetItem *up = aItem->parent(); up; up = up->parent())
        width += indentation();
    return width;
}

void TNotificationTreeWidget::fitTextColumn()
{
    if (topLevelItemCount() == 0)
        return;
    const int room = qMax(1, viewport()->width() - columnWidth(1));
    const int whole = sizeHintForColumn(0);
    // Column 0 changes only when it overflows the room, or when it could show more than it does;
    // it then takes the whole width, capped by the room.
    if (columnWidth(0) > room || (columnWidth(0) < whole && columnWidth(0) < room))
        setColumnWidth(0, qMin(whole, room));
    std::function<void(QTreeWidgetItem *)> mark = [&](QTreeWidgetItem *item) {
        const bool cut = wholeTextWidth(item) > columnWidth(0);
        item->setToolTip(0, cut ? item->text(0) : QString());
        for (int i = 0; i < item->childCount(); ++i)
            mark(item->child(i));
    };
    for (int i = 0; i < topLevelItemCount(); ++i)
        mark(topLevelItem(i));
}

void TNotificationTreeWidget::resizeEvent(QResizeEvent *event)
{
    QTreeWidget::resizeEvent(event);
    fitTextColumn();
}
