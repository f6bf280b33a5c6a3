#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

// A top-level window without the system frame that still moves when dragged
// on any free area and resizes at a thin zone along its edges.
class CFrameLessWidgetBase : public QWidget
{
    Q_OBJECT
public:
    explicit CFrameLessWidgetBase(QWidget *parent = nullptr);

    // Edge bits of a position in widget coordinates.
    enum Edge { Left = 1, Right = 2, Top = 4, Bottom = 8 };
    int hitTest(const QPoint &pos) const;
    static Qt::CursorShape cursorForRegion(int region);

protected:
    bool event(QEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    // Width of the resize zone; none while maximised.
    int borderWidth = 5;
    bool resizable = true;
    bool moving = false;
    bool resizing = false;
    int region = 0;
    QPoint dragOffset;
    QPoint pressGlobalPos;
    QRect pressGeometry;
};
