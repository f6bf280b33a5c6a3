#pragma once

#include "cframelesswidgetbase.h"

class CTopWidget;
class QGraphicsDropShadowEffect;
class QVBoxLayout;

namespace Ui {
class mainWidgetIN;
}

// The tool's only top-level window: fixed 650 x 650, translucent, with a
// soft shadow around the dark panel that holds everything else.
class mainWidgetIN : public CFrameLessWidgetBase
{
    Q_OBJECT
public:
    explicit mainWidgetIN(QWidget *parent = nullptr);
    ~mainWidgetIN() override;

    CTopWidget *panel() const { return topWidget; }

public slots:
    void on_winTopChange(bool top);

private slots:
    void onClose();
    void onDoMax(bool isMax);

private:
    QVBoxLayout *mainLayout;
    CTopWidget *topWidget;
    QGraphicsDropShadowEffect *shadow;
    Ui::mainWidgetIN *ui;
};
