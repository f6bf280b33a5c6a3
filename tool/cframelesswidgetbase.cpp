/*
 * Gives a frameless top-level window hand-made dragging and edge resizing. Hover and mouse-move
 * events pick a cursor from hitTest's edge bits. A left press records either the edge and starting
 * geometry for a resize or the grab offset for a move, and later moves rebuild the geometry or
 * position from these until the release clears them. changeEvent sets the resize zone to zero
 * width while maximised.
 */
#include "cframelesswidgetbase.h"

#include "platform/window.h"

#include <QComboBox>
#include <QHoverEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

CFrameLessWidgetBase::CFrameLessWidgetBase(QWidget *parent) : QWidget(parent)
{
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_Hover);
    platform::extendFrameIntoClientArea(this);
}

// Each edge within borderWidth pixels sets its bit, and corners set two: in a 400-wide widget with
// a 5-pixel zone, (2, 2) gives Left | Top = 5 and x = 396 gives Right.
int CFrameLessWidgetBase::hitTest(const QPoint &p) const
{
    const int b = borderWidth;
    int bits = 0;
    if (p.x() <= b)
        bits |= Left;
    if (p.x() >= width() - b)
        bits |= Right;
    if (p.y() <= b)
        bits |= Top;
    if (p.y() >= height() - b)
        bits |= Bottom;
    return bits;
}

// Combinations not listed here get the arrow, such as Left | Right in a widget no wider than twice
// the zone.
Qt::CursorShape CFrameLessWidgetBase::cursorForRegion(int region)
{
    switch (region) {
    case Left:
    case Right:
        return Qt::SizeHorCursor;
    case Top:
    case Bottom:
        return Qt::SizeVerCursor;
    case Left | Top:
    case Right | Bottom:
        return Qt::SizeFDiagCursor;
    case Right | Top:
    case Left | Bottom:
        return Qt::SizeBDiagCursor;
    default:
        return Qt::ArrowCursor;
    }
}

bool CFrameLessWidgetBase::event(QEvent *e)
{
    if (e->type() == QEvent::HoverMove && resizable) {
        const auto *hover = static_cast<QHoverEvent *>(e);
        setCursor(cursorForRegion(hitTest(hover->posF().toPoint())));
    }
    return QWidget::event(e);
}

void CFrameLessWidgetBase::mousePressEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton) {
        // The region is kept for the whole drag, so the edges that move are the ones under the
        // press, not the ones under the cursor later.
        region = hitTest(e->pos());
        if (region != 0 && resizable) {
            resizing = true;
            pressGlobalPos = e->globalPos();
            pressGeometry = geometry();
        } else {
            // Presses meant for a control never start a move.
            QWidget *child = childAt(e->pos());
            if (!child || !(child->inherits("QPushButton") || child->inherits("QLineEdit")
                            || child->inherits("QComboBox"))) {
                moving = true;
                // This is the press's offset from the frame's top-left corner; moving to the
                // cursor minus this offset keeps the grabbed point under the cursor.
                dragOffset = e->globalPos() - frameGeometry().topLeft();
            }
        }
    }
    QWidget::mousePressEvent(e);
}

void CFrameLessWidgetBase::mouseMoveEvent(QMouseEvent *e)
{
    if (resizing && resizable) {
        // The change is measured from the press, so each move rebuilds the rectangle from
        // pressGeometry rather than from the previous move's rectangle.
        const QPoint d = e->globalPos() - pressGlobalPos;
        QRect r = pressGeometry;
        if (region & Left)
            r.setLeft(r.left() + d.x());
        if (region & Right)
            r.setRight(r.right() + d.x());
        if (region & Top)
            r.setTop(r.top() + d.y());
        if (region & Bottom)
            r.setBottom(r.bottom() + d.y());
        // Shrinking below the minimum keeps the opposite edge where it is.
        if (r.width() < minimumWidth()) {
            // Example: left 100, right 499 (width 400) and minimum 300, with the left edge dragged
            // 150 to the right, gives left 250; width 250 is too small, so left becomes 499 - 300
            // + 1 = 200.
            if (region & Left)
                r.setLeft(r.right() - minimumWidth() + 1);
            else
                r.setRight(r.left() + minimumWidth() - 1);
        }
        if (r.height() < minimumHeight()) {
            if (region & Top)
                r.setTop(r.bottom() - minimumHeight() + 1);
            else
                r.setBottom(r.top() + minimumHeight() - 1);
        }
        setGeometry(r);
    } else if (moving) {
        move(e->globalPos() - dragOffset);
    } else if (resizable) {
        setCursor(cursorForRegion(hitTest(e->pos())));
    }
    QWidget::mouseMoveEvent(e);
}

void CFrameLessWidgetBase::mouseReleaseEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton) {
        // Clearing both flags makes later moves only update the cursor.
        resizing = false;
        moving = false;
        region = 0;
        setCursor(Qt::ArrowCursor);
    }
    QWidget::mouseReleaseEvent(e);
}

void CFrameLessWidgetBase::changeEvent(QEvent *e)
{
    if (e->type() == QEvent::WindowStateChange)
        borderWidth = isMaximized() ? 0 : 5;
    QWidget::changeEvent(e);
}
