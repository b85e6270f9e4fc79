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
    // The width column 0 needs to show the item's whole text, its
    // indentation included.
    int wholeTextWidth(QTreeWidgetItem *aItem) const;
    // Column 0 as wide as its texts, but no wider than what the view leaves
    // beside column 1: the view elides the texts it cuts, and those rows
    // carry their whole text as tool tip. Runs on every resize of the list
    // or its view (a scroll bar that comes or goes).
    void fitTextColumn();

    // A width or height above 0 replaces the base size hint's.
    QSize fSizeHint{-1, -1};

protected:
    void resizeEvent(QResizeEvent *event) override;
};
