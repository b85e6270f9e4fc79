#include "ui/notification_tree_widget.h"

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
