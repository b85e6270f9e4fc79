#pragma once
// The agent panel's session list: a tree that asks for the size the panel
// computed for it, so that the panel fits the rows exactly. Owned by the
// panel's form.

#include <QSize>
#include <QTreeWidget>

class TNotificationTreeWidget : public QTreeWidget
{
    Q_OBJECT
public:
    explicit TNotificationTreeWidget(QWidget *parent = nullptr) : QTreeWidget(parent) {}

    QSize sizeHint() const override;
    // Rows in the whole tree, children included.
    int totalItemCount() const;
    static int getItemCount(QTreeWidgetItem *aItem);

    // A width or height above 0 replaces the base size hint's.
    QSize fSizeHint{-1, -1};
};
