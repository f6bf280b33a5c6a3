#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class CustomModalDialog;

// The half-transparent layer that covers the widget a message is shown for
// and keeps the mouse away from it while the message is open.
class Overlay : public QWidget
{
    Q_OBJECT
public:
    explicit Overlay(QWidget *parent);

    // Not owned: the dialog is a Qt child of the overlay. A dialog that was
    // closed on its own deletes itself and leaves the overlay behind, so the
    // pointer must notice that it is gone.
    QPointer<CustomModalDialog> dialog;

signals:
    void outsideClicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

// The message box itself: a dark rounded panel in the middle of its overlay.
class CustomModalDialog : public QWidget
{
    Q_OBJECT
public:
    // Creates its own overlay over parent and sits on it; shows nothing yet.
    explicit CustomModalDialog(QWidget *parent);

    Overlay *overlay = nullptr;

public slots:
    void closeDialog();

private slots:
    // A press beside the box makes its contents blink, so the operator sees
    // where the answer is expected.
    void onOutsideClicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
};

extern const QString dialogTitleStyle;
extern const QString dialogTextStyle;

// Shows a message over parent (never null) and returns at once; the message
// stays until the operator presses OK. GUI thread only: workers post a task
// that calls it. Title and text are shown as plain text, never as markup,
// since they may carry what a camera sent.
void showMessage(QWidget *parent, const QString &title, const QString &text);
