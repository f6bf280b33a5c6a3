/*
 * Builds the tool's only window: a translucent, fixed-size frame whose single child is the
 * CTopWidget panel, set back by shadowMargin on every side so the panel's drop shadow has room to
 * be drawn. The panel's close, maximize and stay-on-top signals drive the window, and onDoMax
 * keeps the shadow blur and the margins in step with the window state.
 */
#include "mainwidgetin.h"

#include "ctopwidget.h"
#include "platform/window.h"

#include "ui_mainwidgetin.h"

#include <QGraphicsDropShadowEffect>
#include <QVBoxLayout>

namespace {
constexpr int shadowMargin = 4;
constexpr int shadowBlur = 4;
} // namespace

mainWidgetIN::mainWidgetIN(QWidget *parent) : CFrameLessWidgetBase(parent), ui(new Ui::mainWidgetIN)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Wrenfield Z5/HELIX Firmware Tool"));
    setAttribute(Qt::WA_TranslucentBackground);

    mainLayout = new QVBoxLayout(this);
    topWidget = new CTopWidget(this);
    setFixedSize(650, 650);
    mainLayout->addWidget(topWidget);
    // The 4-pixel transparent band around the panel is where the 4-pixel shadow blur shows.
    mainLayout->setContentsMargins(shadowMargin, shadowMargin, shadowMargin, shadowMargin);
    setLayout(mainLayout);

    shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(125, 125, 125));
    shadow->setBlurRadius(shadowBlur);
    topWidget->setGraphicsEffect(shadow);

    connect(topWidget, &CTopWidget::sig_close, this, &mainWidgetIN::onClose);
    connect(topWidget, &CTopWidget::sig_max, this, &mainWidgetIN::onDoMax, Qt::QueuedConnection);
    connect(topWidget, &CTopWidget::sig_top, this, &mainWidgetIN::on_winTopChange, Qt::QueuedConnection);
}

mainWidgetIN::~mainWidgetIN()
{
    delete ui;
}

void mainWidgetIN::onClose()
{
    close();
}

void mainWidgetIN::onDoMax(bool isMax)
{
    // Maximized, the shadow has no room and the band would stay transparent at the screen edge, so
    // both drop to zero; restoring brings back the 4-pixel pair.
    if (isMax) {
        shadow->setBlurRadius(0);
        showMaximized();
        mainLayout->setContentsMargins(0, 0, 0, 0);
    } else {
        shadow->setBlurRadius(shadowBlur);
        showNormal();
        mainLayout->setContentsMargins(shadowMargin, shadowMargin, shadowMargin, shadowMargin);
    }
}

void mainWidgetIN::on_winTopChange(bool top)
{
    platform::setWindowOnTop(this, top);
}
