#include "message_dialog.h"

#include "styles.h"

#include <QDebug>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyleOption>
#include <QTimer>

const QString dialogTitleStyle = QStringLiteral(
    "QLabel { color : rgba(255,255,255,1); font-size : 18px;background-color: transparent;font-weight: bold; }");
const QString dialogTextStyle = QStringLiteral(
    "QLabel { color : rgba(255, 255, 255, 0.85); font-size : 14px;background-color: transparent; }");

Overlay::Overlay(QWidget *parent) : QWidget(parent)
{
    qDebug() << "parent->size()" << parent->size();
    // Covers the parent as it is now; the parent has a fixed size in this tool.
    setFixedSize(parent->size());
    move(0, 0);
    // A QWidget subclass paints its style-sheet background only when asked to.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(overlayStyle);
    show();
}

void Overlay::mousePressEvent(QMouseEvent *event)
{
    if (dialog) {
        const QRect box(dialog->pos(), dialog->size());
        if (!box.contains(event->pos()))
            emit outsideClicked();
    }
    // Left unaccepted: the press travels on, so the window can still be dragged.
    QWidget::mousePressEvent(event);
}

CustomModalDialog::CustomModalDialog(QWidget *parent) : QWidget(nullptr)
{
    overlay = new Overlay(parent);
    overlay->dialog = this;
    setParent(overlay);
    connect(overlay, &Overlay::outsideClicked, this, &CustomModalDialog::onOutsideClicked);
    setFixedSize(424, 142);
    setObjectName(QStringLiteral("CustomModalDialog"));
    setStyleSheet(dialogBoxStyle);
    setAttribute(Qt::WA_TranslucentBackground);
    // Hints only: without a window type bit it stays a child of the overlay.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
}

void CustomModalDialog::closeDialog()
{
    overlay->deleteLater();
}

void CustomModalDialog::onOutsideClicked()
{
    qDebug() << "CustomModalDialog::onOutsideClicked" << 136;
    const auto children = findChildren<QWidget *>();
    for (QWidget *child : children) {
        QPointer<QWidget> guarded(child);
        QTimer::singleShot(0, this, [this, guarded] {
            if (!guarded)
                return;
            guarded->hide();
            QTimer::singleShot(100, this, [guarded] {
                if (guarded)
                    guarded->show();
            });
        });
    }
}

void CustomModalDialog::paintEvent(QPaintEvent *)
{
    // A plain QWidget subclass paints no style-sheet background by itself.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

void CustomModalDialog::closeEvent(QCloseEvent *event)
{
    deleteLater();
    QWidget::closeEvent(event);
}

void showMessage(QWidget *parent, const QString &title, const QString &text)
{
    auto *dialog = new CustomModalDialog(parent);
    dialog->setFixedSize(334, 196);
    Overlay *overlay = dialog->overlay;
    dialog->move(overlay->width() / 2 - dialog->width() / 2, overlay->height() / 2 - dialog->height() / 2);

    auto *titleLabel = new QLabel(dialog);
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setStyleSheet(dialogTitleStyle);
    titleLabel->move(55, 32);
    titleLabel->setText(title);
    titleLabel->adjustSize();

    auto *textLabel = new QLabel(dialog);
    textLabel->setTextFormat(Qt::PlainText);
    textLabel->setStyleSheet(dialogTextStyle);
    textLabel->setFixedWidth(300);
    textLabel->setWordWrap(true);
    textLabel->move(33, 100);
    textLabel->setText(text);
    textLabel->adjustSize();

    auto *ok = new QPushButton(dialog);
    ok->setFixedSize(65, 32);
    ok->move(250, 132);
    ok->setText(QObject::tr("OK"));
    ok->setStyleSheet(greenButtonStyle);
    QPointer<CustomModalDialog> guarded(dialog);
    QObject::connect(ok, &QPushButton::clicked, ok, [guarded] {
        // Deleting the overlay takes the dialog, its labels and this button.
        if (guarded && guarded->overlay)
            guarded->overlay->deleteLater();
    }, Qt::DirectConnection);

    dialog->show();
}
