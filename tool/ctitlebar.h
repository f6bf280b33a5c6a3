#pragma once

#include <QWidget>

namespace Ui {
class CTitleBar;
}

// The tool's own title bar: product title, pin (keep on top), minimise,
// maximise (hidden) and close. It only asks; the main window acts.
class CTitleBar : public QWidget
{
    Q_OBJECT
public:
    explicit CTitleBar(QWidget *parent = nullptr);
    ~CTitleBar() override;

    Ui::CTitleBar *ui;

signals:
    void sig_close();
    void sig_max(bool isMax);
    void sig_top(bool top);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private slots:
    void on_btnClose_clicked();
    void on_btnMax_clicked();
    void on_btnMin_clicked();
    void on_btnMin_3_toggled(bool checked);
};

// Icons of the title bar's buttons.
inline constexpr char pinOffIcon[] = ":/image/our/pushpin-line.png";
inline constexpr char pinOnIcon[] = ":/image/our/pushpin-2-fill.png";
inline constexpr char normalIcon[] = ":/image/titlebar/normal.svg";
inline constexpr char maxIcon[] = ":/image/titlebar/max.svg";
