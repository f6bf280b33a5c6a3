#include "ctitlebar.h"

#include "styles.h"

#include "ui_ctitlebar.h"

#include <QIcon>
#include <QMouseEvent>

CTitleBar::CTitleBar(QWidget *parent) : QWidget(parent), ui(new Ui::CTitleBar)
{
    ui->setupUi(this);
    setStyleSheet(titleBarStyle);
    ui->label->setStyleSheet(titleTextStyle);
    ui->btnMin_3->setStyleSheet(titleButtonStyle);
    ui->btnMin->setStyleSheet(titleButtonStyle);
    ui->btnMax->setStyleSheet(titleButtonStyle);
    ui->btnClose->setStyleSheet(closeButtonStyle);

    setFixedHeight(50);
    setAttribute(Qt::WA_StyledBackground);
    // The window has a fixed size; maximising stays wired but out of reach.
    ui->btnMax->hide();
}

CTitleBar::~CTitleBar()
{
    delete ui;
}

void CTitleBar::on_btnClose_clicked()
{
    emit sig_close();
}

void CTitleBar::on_btnMax_clicked()
{
    // The state changes later, when the main window handles the queued signal.
    if (window()->isMaximized()) {
        emit sig_max(false);
        ui->btnMax->setIcon(QIcon(QString::fromLatin1(normalIcon)));
    } else {
        emit sig_max(true);
        ui->btnMax->setIcon(QIcon(QString::fromLatin1(maxIcon)));
    }
    ui->btnMax->setIconSize(QSize(32, 32));
}

void CTitleBar::on_btnMin_clicked()
{
    window()->showMinimized();
}

void CTitleBar::on_btnMin_3_toggled(bool checked)
{
    ui->btnMin_3->setIcon(QIcon(QString::fromLatin1(checked ? pinOnIcon : pinOffIcon)));
    emit sig_top(checked);
}

void CTitleBar::mousePressEvent(QMouseEvent *event)
{
    // Left to the main window, which starts a move.
    event->ignore();
}

void CTitleBar::mouseDoubleClickEvent(QMouseEvent *)
{
    if (ui->btnMax->isVisible())
        emit ui->btnMax->clicked(false);
}
