#pragma once

#include <QWidget>

class realWindow;

// The dark rounded panel inside the main window: title bar above the upgrade
// window. Passes the title bar's requests on to the main window.
class CTopWidget : public QWidget
{
    Q_OBJECT
public:
    explicit CTopWidget(QWidget *parent = nullptr);

    realWindow *upgradeWindow = nullptr;

signals:
    void sig_close();
    void sig_max(bool isMax);
    void sig_top(bool top);
};
