#pragma once
// A label that reports the pointer entering, leaving and pressing it: the
// agent panel's side tab. Owned by the panel's form.

#include <QLabel>

class QEnterEvent;

class QMyHoverLabel : public QLabel
{
    Q_OBJECT
public:
    explicit QMyHoverLabel(QWidget *parent = nullptr) : QLabel(parent) {}

signals:
    void mouseEnterEvent(QMyHoverLabel &aSender, QEvent *aEvent);
    void mouseLeaveEvent(QMyHoverLabel &aSender, QEvent *aEvent);
    void mouseClickEvent(QMyHoverLabel &aSender, QMouseEvent *aEvent);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
};
