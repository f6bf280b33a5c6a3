/*
 * Builds the panel as a column with the title bar over the upgrade window, with no margins or
 * spacing, and forwards the title bar's three request signals as its own.
 */
#include "ctopwidget.h"

#include "ctitlebar.h"
#include "realwindow.h"
#include "styles.h"

#include <QVBoxLayout>

CTopWidget::CTopWidget(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(topPanelStyle);

    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(0);

    auto *titleBar = new CTitleBar(this);
    // These are signal-to-signal connections, so the main window only connects to this panel.
    connect(titleBar, &CTitleBar::sig_close, this, &CTopWidget::sig_close);
    connect(titleBar, &CTitleBar::sig_max, this, &CTopWidget::sig_max);
    connect(titleBar, &CTitleBar::sig_top, this, &CTopWidget::sig_top);

    upgradeWindow = new realWindow(this);

    layout->addWidget(titleBar);
    layout->addWidget(upgradeWindow);
    layout->setContentsMargins(0, 0, 0, 0);
    setLayout(layout);
}
