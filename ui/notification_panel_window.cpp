// The agent panel's window behaviour: the mask that leaves only the side tab
// and the content box visible and clickable, dragging by the header with
// snapping to the right and bottom edges, sliding off to the side tab and
// back, with the tab's hover effects, and keeping the grown panel on its
// screen.

#include "ui/my_hover_label.h"
#include "ui/notification_panel.h"
#include "ui/notification_tree_widget.h"
#include "ui/ui_notification_panel.h"

#include <QGraphicsBlurEffect>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QRegion>
#include <QScreen>
#include <QScrollBar>
#include <QSequentialAnimationGroup>

namespace {
const QString TabStyle = QStringLiteral("image: url('%1');");
}

bool TNotificationPanel::isTabbed() const
{
    return ui->pnContent->isHidden();
}

void TNotificationPanel::setTabImage(const QString &aPath)
{
    ui->lbMinimizeLabel->setStyleSheet(TabStyle.arg(aPath));
    ui->lbMinimizeLabel->setProperty("image", aPath);
}

void TNotificationPanel::relayout()
{
    // Resizes the window to its layout's hint first, because the mask is computed from the panes'
    // geometry after that layout.
    adjustSize();
    updateVisibleRegion();
}

void TNotificationPanel::updateVisibleRegion()
{
    // The window is first unmasked whole. The mask then keeps only the side tab's frame and, while
    // shown, the content box, both mapped into window coordinates, so the space between them is
    // neither drawn nor clickable.
    setMask(QRegion(0, 0, frameGeometry().width(), frameGeometry().height()));
    QWidget *tab = ui->pnMinimizeLabel;
    QRegion region(QRect(tab->mapTo(this, QPoint(0, 0)), tab->frameGeometry().size()));
    if (!ui->pnContent->isHidden()) {
        QWidget *content = ui->pnContent;
        region += QRect(content->mapTo(this, QPoint(0, 0)), content->geometry().size());
    }
    setMask(region);
    repaint();
}

void TNotificationPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Runs later rather than here. relayout's adjustSize resizes the window again, which lands
    // here and schedules one more relayout, until the size stops changing.
    QTimer::singleShot(RelayoutDelayMs, this, &TNotificationPanel::relayout);
}

void TNotificationPanel::mousePressEvent(QMouseEvent *event)
{
    fDragging = false;
    // The header in global coordinates, to test the press against. A press that is off every
    // screen or outside the header goes on to QWidget.
    const QRect header(ui->pnHeader->mapToGlobal(QPoint(0, 0)), ui->pnHeader->size());
    const QPoint global = event->globalPos();
    if (QGuiApplication::screenAt(global) && header.contains(global)) {
        if (event->button() == Qt::LeftButton) {
            fDragScreen = screen();
            fDragging = true;
            // Where inside the panel the header was grabbed. eventFilter keeps the cursor at this
            // offset, and an x below 0 means there is no drag.
            fDragOffset = event->pos();
        }
        // Other buttons on the header do nothing at all.
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void TNotificationPanel::mouseMoveEvent(QMouseEvent *event)
{
    // Moving the panel is done in eventFilter, not here.
    QWidget::mouseMoveEvent(event);
}

void TNotificationPanel::mouseReleaseEvent(QMouseEvent *event)
{
    fDragging = false;
    fDragOffset = QPoint(-1, -1);
    QWidget::mouseReleaseEvent(event);
}

bool TNotificationPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::MouseMove)
        return QWidget::eventFilter(watched, event);
    auto *move = static_cast<QMouseEvent *>(event);
    // Only a left-button move during a drag begun on the header moves the panel; every other move
    // passes on untouched.
    if (!(move->buttons() & Qt::LeftButton) || !fDragging || fDragOffset.x() < 0)
        return QWidget::eventFilter(watched, event);
    QScreen *current = screen();
    if (!current)
        return QWidget::eventFilter(watched, event);
    // How far the cursor has moved from its grab point: its position in panel coordinates minus
    // the offset taken at the press.
    const QPoint step = mapFromGlobal(move->globalPos()) - fDragOffset;
    const QRect avail = current->availableGeometry();
    const QRect frame = frameGeometry();
    QPoint target = pos() + step;
    // Edges are tested where they would be after the step. With an available right edge of 1919, a
    // 400-px frame whose right would land at 1910 is within SnapPx (9 ≤ 14), so x becomes 1519.
    // The bottom snaps the same way, but only when the right edge has snapped.
    if (qAbs(avail.right() - (frame.right() + step.x())) <= SnapPx) {
        target.setX(avail.right() - frame.width());
        if (qAbs(avail.bottom() - (frame.bottom() + step.y())) <= SnapPx)
            target.setY(avail.bottom() - frame.height());
    }
    QWidget::move(target);
    // A move onto another screen sets off one deferred relayout per change of screen.
    if (screen() != fDragScreen) {
        fDragScreen = screen();
        QTimer::singleShot(RelayoutDelayMs, this, &TNotificationPanel::relayout);
    }
    event->accept();
    // The event is marked accepted, yet it still goes on to QWidget, whose answer is returned.
    return QWidget::eventFilter(watched, event);
}

void TNotificationPanel::labelMouseClickHanler(QMyHoverLabel &, QMouseEvent *)
{
    // A click mid-slide would save a mid-slide position.
    if (fSliding)
        return;
    if (isTabbed())
        restoreFromLabel();
    else
        minimizeToLabel();
}

void TNotificationPanel::minimizeToLabel()
{
    if (isTabbed() || fSliding)
        return;
    // The position to come back to, taken before the slide moves the window.
    fSavedPos = pos();
    QWidget *tab = ui->pnMinimizeLabel;
    const QRect avail = screen() ? screen()->availableGeometry() : QRect();
    // x is where the tab's left edge goes so that the tab ends at the available area's edge, since
    // right() is one pixel short of it. With right() at 1919 and a 24-px tab, x is 1896, or one
    // less on several screens. y keeps the tab at its current height.
    const int x = avail.right() + 1 - tab->width() - (fMultiScreen ? 1 : 0);
    const int y = fSavedPos.y() + tab->y();
    // The window position that puts the tab, which sits tab->x() into the window, at x. The slide
    // carries the whole panel there.
    const int slideX = x - tab->x();
    auto *slide = new QPropertyAnimation(this, "geometry");
    slide->setDuration(SlideMs);
    slide->setEasingCurve(QEasingCurve::InBack);
    slide->setStartValue(geometry());
    slide->setEndValue(QRect(QPoint(slideX, geometry().y()), geometry().size()));
    fSliding = true;
    connect(slide, &QPropertyAnimation::finished, this, [this, x, y] {
        // Only when the slide ends does the window become the tab alone: content hidden, the tab's
        // two spacers taken out of the grid, size fixed to the tab's, and the window placed at the
        // tab's spot.
        fSliding = false;
        ui->pnContent->hide();
        QWidget *tab = ui->pnMinimizeLabel;
        ui->gridLayout->removeItem(ui->horizontalSpacerTab);
        ui->gridLayout->removeItem(ui->verticalSpacerTabTop);
        setFixedSize(tab->size());
        QWidget::move(x, y);
        updateVisibleRegion();
        setTabImage(fLogoPath);
        // In Qt, changing the window flags hides a shown window, so show() must follow. While
        // tabbed, the window stays above other windows.
        setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
        show();
    });
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void TNotificationPanel::restoreFromLabel()
{
    if (!isTabbed() || fSliding)
        return;
    // The flag change hides the window here too, so show() must follow.
    setWindowFlags(windowFlags() & ~Qt::WindowStaysOnTopHint);
    show();
    ui->pnContent->show();
    // setFixedSize with QWIDGETSIZE_MAX raises both limits; lowering the minimum to 0 then undoes
    // the tab's fixed size. The spacers go back into the grid cells they were taken from.
    setFixedSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setMinimumSize(0, 0);
    ui->gridLayout->addItem(ui->horizontalSpacerTab, 0, 1, 3, 1);
    ui->gridLayout->addItem(ui->verticalSpacerTabTop, 0, 2);
    adjustSize();
    updateVisibleRegion();
    // The window is placed so that the tab keeps its place on screen while the content reappears
    // beside it, then slides back to the saved position.
    QWidget::move(pos().x() - ui->pnMinimizeLabel->x(), fSavedPos.y());
    auto *slide = new QPropertyAnimation(this, "geometry");
    slide->setDuration(SlideMs);
    slide->setEasingCurve(QEasingCurve::OutBack);
    slide->setStartValue(geometry());
    slide->setEndValue(QRect(fSavedPos, geometry().size()));
    fSliding = true;
    connect(slide, &QPropertyAnimation::finished, this, [this] {
        fSliding = false;
        setTabImage(ShownTabPath);
        // The list may have changed while minimised, and its room is
        // where the panel now is.
        fitSessionList();
        updateVisibleRegion();
    });
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void TNotificationPanel::animateBlur(bool aMinimisedImage)
{
    // Blurs the tab in over BlurMs. At full blur, if the panel is still tabbed, it swaps the tab's
    // image: the hover arrow on enter, the logo on leave. It then blurs back out. Each animation
    // deletes itself when stopped.
    auto *blurIn = new QPropertyAnimation(fBlur, "blurRadius");
    blurIn->setDuration(BlurMs);
    blurIn->setEasingCurve(QEasingCurve::InSine);
    blurIn->setStartValue(0.0);
    blurIn->setEndValue(BlurRadius);
    connect(blurIn, &QPropertyAnimation::finished, this, [this, aMinimisedImage] {
        if (isTabbed())
            setTabImage(aMinimisedImage ? HoverTabPath : fLogoPath);
        auto *blurOut = new QPropertyAnimation(fBlur, "blurRadius");
        blurOut->setDuration(BlurMs);
        blurOut->setEasingCurve(QEasingCurve::OutSine);
        blurOut->setStartValue(BlurRadius);
        blurOut->setEndValue(0.0);
        blurOut->start(QAbstractAnimation::DeleteWhenStopped);
    });
    blurIn->start(QAbstractAnimation::DeleteWhenStopped);
}

void TNotificationPanel::labelMouseEnterHanler(QMyHoverLabel &aSender, QEvent *)
{
    if (isTabbed()) {
        animateBlur(true);
        return;
    }
    // When not tabbed, the label gets a nudge: its left edge is pushed NudgePx right and then
    // back, each half taking NudgeMs. The group belongs to the panel and deletes itself when done.
    const QRect r = aSender.geometry();
    auto *group = new QSequentialAnimationGroup(this);
    auto *out = new QPropertyAnimation(&aSender, "geometry");
    out->setDuration(NudgeMs);
    out->setEasingCurve(QEasingCurve::InBack);
    out->setStartValue(r);
    out->setEndValue(r.adjusted(NudgePx, 0, 0, 0));
    auto *back = new QPropertyAnimation(&aSender, "geometry");
    back->setDuration(NudgeMs);
    back->setEasingCurve(QEasingCurve::OutBack);
    back->setStartValue(r.adjusted(NudgePx, 0, 0, 0));
    back->setEndValue(r);
    group->addAnimation(out);
    group->addAnimation(back);
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void TNotificationPanel::labelMouseLeaveHanler(QMyHoverLabel &, QEvent *)
{
    // Leaving matters only for the tab, to bring back the logo.
    if (isTabbed())
        animateBlur(false);
}

QSize TNotificationPanel::roomOnScreen() const
{
    const QScreen *s = screen();
    if (!s)
        return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const QSize avail = s->availableGeometry().size();
    const QSize whole = s->geometry().size();
    // Qt's adjustSize keeps a window within two thirds of its screen, so the room is the lesser of
    // that and the available area. A 1920×1080 screen with 1040 px available gives 1280×720. With
    // no screen, the room is unlimited.
    return QSize(qMin(whole.width() * 2 / 3, avail.width()), qMin(whole.height() * 2 / 3, avail.height()));
}

void TNotificationPanel::keepOnScreen()
{
    const QScreen *s = screen();
    // Skipped while tabbed or sliding, because the minimise and restore code then place the window
    // themselves.
    if (!s || isTabbed() || fSliding)
        return;
    const QRect avail = s->availableGeometry();
    const QRect frame = frameGeometry();
    QPoint to = pos();
    // Each overflowing edge moves back by its overflow, but never past the available left or top:
    // a frame reaching 2019 against an edge at 1919 moves left by 100.
    if (frame.right() > avail.right())
        to.rx() = qMax(avail.left(), to.x() - (frame.right() - avail.right()));
    if (frame.bottom() > avail.bottom())
        to.ry() = qMax(avail.top(), to.y() - (frame.bottom() - avail.bottom()));
    if (to != pos())
        QWidget::move(to);
}

QSize TNotificationPanel::sizeHintWithList(const QSize &aList)
{
    TNotificationTreeWidget *list = ui->twSessions;
    list->fSizeHint = aList;
    // The list is also held at that height, and keeps it after the call.
    list->setFixedHeight(aList.height());
    // Layouts keep their hints until told: the list's, the content box's
    // and the panel's.
    list->updateGeometry();
    ui->pnContent->layout()->invalidate();
    ui->pnContent->updateGeometry();
    layout()->invalidate();
    return sizeHint();
}

void TNotificationPanel::fitSessionList()
{
    TNotificationTreeWidget *list = ui->twSessions;
    // There is nothing to fit in a hidden or empty list. Every row is taken to be as tall as the
    // first.
    if (list->isHidden() || list->topLevelItemCount() == 0)
        return;
    const int rowHeight = list->visualItemRect(list->topLevelItem(0)).height();
    list->resizeColumnToContents(0);
    list->resizeColumnToContents(1);
    const int buttons = list->columnWidth(1);
    // The list's own size: both columns as wide as their contents, plus every row of the tree,
    // children included, plus 2 px.
    const QSize natural(list->columnWidth(0) + buttons, list->totalItemCount() * rowHeight + 2);
    QSize fitted = natural;
    int bar = 0;
    // Minimised or sliding, the panel is fitted again once restored.
    if (!isTabbed() && !fSliding) {
        const QSize room = roomOnScreen();
        const QSize wanted = sizeHintWithList(natural);
        // When the panel is too tall for the room, the list gives up the excess but keeps one row.
        // With room for 720 px and a wanted 1000 px, a 900-px list becomes 620 px.
        if (wanted.height() > room.height())
            fitted.setHeight(qMax(rowHeight + 2, natural.height() - (wanted.height() - room.height())));
        if (fitted.height() < natural.height())
            bar = list->verticalScrollBar()->sizeHint().width();
        const int over = wanted.width() + bar - room.width();
        // When too wide, the list gives up the overflow but keeps room for the buttons column, the
        // bar and one row height's worth of text; otherwise it takes its natural width plus any
        // bar.
        fitted.setWidth(over > 0 ? qMax(buttons + bar + rowHeight, natural.width() + bar - over)
                                 : natural.width() + bar);
    }
    list->setVerticalScrollBarPolicy(bar > 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
    // Applies the result: sets the hints, resizes the list and the panel, elides the texts that no
    // longer fit, and pulls the panel back onto its screen if it grew past an edge.
    sizeHintWithList(fitted);
    list->adjustSize();
    adjustSize();
    list->fitTextColumn();
    keepOnScreen();
}
