/*
 * Builds the real main window with cleared settings, shows it, and finds its title bar and upgrade
 * window. The file chooser and job starter are replaced by stubs, so no dialog opens and no camera
 * is contacted. The tests check the frameless frame, shadow and layout, dragging, edge hit-testing
 * and resize cursors, maximising, the pin, minimise and close, the end of the event loop, and
 * screenshots. The helpers drag and hover feed synthetic mouse and hover events straight to a
 * widget.
 */
#include "ctitlebar.h"
#include "ctopwidget.h"
#include "mainwidgetin.h"
#include "message_dialog.h"
#include "realwindow.h"
#include "settings.h"

#include "gui_test_support.h"

#include "ui_ctitlebar.h"
#include "ui_realwindow.h"

#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QHoverEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Icons are compared by rendering both at 32x32 and comparing pixels.
QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(QSize(32, 32)).toImage();
}

class WindowShellTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Cleared so that state stored by another run or test cannot change the window.
        appSettings().clear();
        window = std::make_unique<mainWidgetIN>();
        window->move(200, 150);
        window->show();
        // Size, visibility and position checks need a window that is actually exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        titleBar = window->panel()->findChild<CTitleBar *>();
        upgrade = window->panel()->upgradeWindow;
        ASSERT_TRUE(titleBar && upgrade);
        // No real file dialog in tests.
        upgrade->setFileChooser([](QWidget *, const QString &, const QString &, const QString &) { return QString(); });
        // The starter does nothing, so START UPGRADE never starts a real job.
        upgrade->setJobStarter([](std::string, std::string, QPointer<realWindow>) {});
    }

    // A left-button drag that starts on widget at local point from and moves by delta.
    void drag(QWidget *widget, QPoint from, QPoint delta)
    {
        QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, from);
        const QPoint to = from + delta;
        // Built by hand so the move carries the held left button. Its global position is derived
        // from from before the window moves, so a handler that follows global positions sees
        // exactly delta.
        QMouseEvent move(QEvent::MouseMove, to, widget->mapToGlobal(from) + delta, Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(widget, &move);
        QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, to);
        // Lets any queued move settle before the caller reads the window position.
        QCoreApplication::processEvents();
    }

    void hover(QPoint at)
    {
        // (-1,-1) as the old position marks that there is no previous hover point. The event goes
        // to the top-level window, whose cursor the test reads.
        QHoverEvent event(QEvent::HoverMove, at, QPoint(-1, -1));
        QApplication::sendEvent(window.get(), &event);
    }

    std::unique_ptr<mainWidgetIN> window;
    CTitleBar *titleBar = nullptr;
    realWindow *upgrade = nullptr;
};

TEST_F(WindowShellTest, FrameLessWindowHoldsTitleBarAboveTheUpgradeWindow)
{
    EXPECT_TRUE(window->isWindow());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(window->size(), QSize(650, 650));
    // Equal minimum and maximum sizes make the window fixed at 650x650.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Wrenfield Z5/HELIX Firmware Tool"));
    EXPECT_EQ(window->layout()->contentsMargins(), QMargins(4, 4, 4, 4));

    auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(window->panel()->graphicsEffect());
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->blurRadius(), 4);
    EXPECT_EQ(shadow->offset(), QPointF(0, 0));
    EXPECT_EQ(shadow->color(), QColor(125, 125, 125));

    QLayout *stack = window->panel()->layout();
    ASSERT_EQ(stack->count(), 2);
    EXPECT_EQ(stack->itemAt(0)->widget(), titleBar);
    EXPECT_EQ(stack->itemAt(1)->widget(), upgrade);
    EXPECT_EQ(titleBar->height(), 50);
    EXPECT_EQ(titleBar->ui->label->text(), QStringLiteral("Wrenfield Z5 and HELIX Firmware Tool"));
    EXPECT_FALSE(titleBar->ui->btnMax->isVisible());
    // Minimise, close and btnMin_3 (the pin, see the pin test) must be shown, 38 pixels wide and
    // carry an icon, while maximise stays hidden.
    for (QPushButton *b : {titleBar->ui->btnMin_3, titleBar->ui->btnMin, titleBar->ui->btnClose}) {
        EXPECT_TRUE(b->isVisible());
        EXPECT_EQ(b->width(), 38);
        EXPECT_FALSE(b->icon().isNull()) << b->objectName().toStdString();
    }
    // The global realWindowInstance must point at the same upgrade window the panel holds.
    EXPECT_EQ(realWindowInstance, upgrade);
}

TEST_F(WindowShellTest, DraggingAFreeAreaMovesTheWindowButControlsDoNot)
{
    struct Case {
        const char *name;
        QWidget *widget;
        bool moves;
    };
    // Areas without input (texts, progress bar, logo) drag the window; controls that take the
    // mouse keep it still.
    const Case cases[] = {
        {"title text", titleBar->ui->label, true},
        {"title bar", titleBar, true},
        {"progress bar", upgrade->ui->progressBar, true},
        {"logo", upgrade->ui->label_3, true},
        {"percentage", upgrade->ui->label_4, true},
        {"SELECT FIRMWARE", upgrade->ui->pushButton_2, false},
        {"address field", upgrade->ui->lineEdit_2, false},
        {"file field", upgrade->ui->lineEdit, false},
        {"pin button", titleBar->ui->btnMin_3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint before = window->pos();
        drag(c.widget, c.widget->rect().center(), QPoint(30, 20));
        EXPECT_EQ(window->pos(), c.moves ? before + QPoint(30, 20) : before);
        // A drag on the pin may check it, so it is unchecked again for the following cases.
        if (titleBar->ui->btnMin_3->isChecked())
            titleBar->ui->btnMin_3->setChecked(false);
    }
}

TEST_F(WindowShellTest, EdgesOfAFixedSizeWindowOnlyMoveItOutwards)
{
    struct Case {
        const char *name;
        QPoint from;
        QPoint delta;
        QPoint moved;
    };
    // The window is fixed-size, so a drag from an edge cannot resize it. Only outward drags on the
    // left and top edges move it. Example: a press at x=2 dragged by -30 moves the window by
    // (-30,0), while +30 leaves it where it was.
    const Case cases[] = {
        {"left edge outwards", {2, 300}, {-30, 0}, {-30, 0}},
        {"left edge inwards", {2, 300}, {30, 0}, {0, 0}},
        {"top edge outwards", {300, 1}, {0, -20}, {0, -20}},
        {"top edge inwards", {300, 1}, {0, 20}, {0, 0}},
        {"right edge", {648, 300}, {30, 0}, {0, 0}},
        {"bottom edge", {300, 648}, {0, 30}, {0, 0}},
        {"top-left corner outwards", {1, 1}, {-10, -15}, {-10, -15}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QPoint before = window->pos();
        drag(window.get(), c.from, c.delta);
        EXPECT_EQ(window->pos(), before + c.moved);
        EXPECT_EQ(window->size(), QSize(650, 650));
    }
}

TEST_F(WindowShellTest, HoverNearAnEdgeShowsTheResizeCursor)
{
    struct Case {
        QPoint at;
        Qt::CursorShape shape;
    };
    // On a 650-wide window the horizontal zone covers x 0..5 and 645..649: x=5 and 645 give the
    // resize cursor, while x=6 and 644 give the arrow.
    const Case cases[] = {
        {{5, 300}, Qt::SizeHorCursor},     {{6, 300}, Qt::ArrowCursor},
        {{645, 300}, Qt::SizeHorCursor},   {{644, 300}, Qt::ArrowCursor},
        {{300, 0}, Qt::SizeVerCursor},     {{300, 649}, Qt::SizeVerCursor},
        {{2, 2}, Qt::SizeFDiagCursor},     {{648, 648}, Qt::SizeFDiagCursor},
        {{648, 2}, Qt::SizeBDiagCursor},   {{2, 648}, Qt::SizeBDiagCursor},
        {{300, 300}, Qt::ArrowCursor},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
        hover(c.at);
        EXPECT_EQ(window->cursor().shape(), c.shape);
    }
}

TEST_F(WindowShellTest, MaximisedWindowHasNoResizeZone)
{
    // Unmaximised, x=3 lies within the 4-pixel margin and reports Left.
    EXPECT_EQ(window->hitTest(QPoint(3, 300)), CFrameLessWidgetBase::Left);
    // The button is hidden, so its clicked signal is emitted directly instead of clicking it.
    emit titleBar->ui->btnMax->clicked(false);
    EXPECT_TRUE(processEventsUntil([&] { return window->isMaximized(); }));
    EXPECT_EQ(window->layout()->contentsMargins(), QMargins(0, 0, 0, 0));
    // Maximised, the margins drop to zero, only x=0 still reports Left, and the far corner reports
    // no zone at all.
    EXPECT_EQ(window->hitTest(QPoint(0, 300)), CFrameLessWidgetBase::Left);
    EXPECT_EQ(window->hitTest(QPoint(1, 300)), 0);
    EXPECT_EQ(window->hitTest(QPoint(window->width() - 1, window->height() - 1)), 0);

    emit titleBar->ui->btnMax->clicked(false);
    EXPECT_TRUE(processEventsUntil([&] { return !window->isMaximized(); }));
    EXPECT_EQ(window->layout()->contentsMargins(), QMargins(4, 4, 4, 4));
    EXPECT_EQ(window->hitTest(QPoint(3, 300)), CFrameLessWidgetBase::Left);
}

TEST_F(WindowShellTest, DoubleClickOnTheBarDoesNothingWhileMaximiseIsHidden)
{
    QTest::mouseDClick(titleBar, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
    // The predicate never holds, so this only pumps events for the bound given, leaving time for a
    // delayed maximise to show.
    processEventsUntil([] { return false; }, 50);
    EXPECT_FALSE(window->isMaximized());
}

TEST_F(WindowShellTest, PinKeepsTheWindowOnTopAndTogglesBack)
{
    QPushButton *pin = titleBar->ui->btnMin_3;
    const QImage outline = iconImage(QIcon(QString::fromLatin1(pinOffIcon)));
    const QImage filled = iconImage(QIcon(QString::fromLatin1(pinOnIcon)));
    // If the two icons rendered alike, the icon checks below would prove nothing.
    ASSERT_NE(outline, filled);
    EXPECT_EQ(iconImage(pin->icon()), outline);
    const QPoint at = window->pos();

    QTest::mouseClick(pin, Qt::LeftButton);
    EXPECT_TRUE(pin->isChecked());
    EXPECT_EQ(iconImage(pin->icon()), filled);
    // The flag change may be applied after the click returns, so it is waited for. The test also
    // checks that the window stays shown, frameless and in place.
    EXPECT_TRUE(processEventsUntil([&] { return window->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(window->pos(), at);

    QTest::mouseClick(pin, Qt::LeftButton);
    EXPECT_FALSE(pin->isChecked());
    EXPECT_EQ(iconImage(pin->icon()), outline);
    EXPECT_TRUE(processEventsUntil([&] { return !window->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }));
    EXPECT_TRUE(window->isVisible());
}

TEST_F(WindowShellTest, MinimiseAndCloseWorkEvenWithAMessageOpen)
{
    // The open message must not block the title-bar buttons.
    showMessage(upgrade, QStringLiteral("failed"), QStringLiteral("Connection failed."));
    QTest::mouseClick(titleBar->ui->btnMin, Qt::LeftButton);
    EXPECT_TRUE(window->isMinimized());
    window->showNormal();

    QTest::mouseClick(titleBar->ui->btnClose, Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowShellTest, ClosingTheWindowEndsTheEventLoop)
{
    // The click is queued so it happens inside the event loop that exec starts below.
    QTimer::singleShot(0, titleBar->ui->btnClose, [this] { QTest::mouseClick(titleBar->ui->btnClose, Qt::LeftButton); });
    // Bounded: a loop that does not end fails the test instead of hanging it.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    // 0 means closing the window ended the loop; the 5-second timer's 1 means it did not.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WindowShellTest, ScreenshotsOfTheWindowAndOfAMessage)
{
    // The folder is created first, since QImage::save does not create directories.
    QDir().mkpath(QStringLiteral(PELORUS_SCREENSHOT_DIR));
    upgrade->updateProgress(37);
    upgrade->ui->lineEdit->setText(QStringLiteral("C:/Users/op/Desktop/WF_Z5_V1.0.120.bin"));
    upgrade->ui->pushButton_3->setEnabled(true);
    processEventsUntil([] { return false; }, 50);
    const QImage plain = window->grab().toImage();
    // The grabbed image is in device pixels, so its size scales with the pixel ratio.
    EXPECT_EQ(plain.size(), QSize(650, 650) * window->devicePixelRatioF());
    EXPECT_TRUE(plain.save(QStringLiteral(PELORUS_SCREENSHOT_DIR "/main-window.png")));

    showMessage(upgrade, QStringLiteral("failed"), QStringLiteral("Connection failed."));
    processEventsUntil([] { return false; }, 50);
    const QImage withMessage = window->grab().toImage();
    // The message must change the grabbed image, which shows it is drawn inside the window.
    EXPECT_NE(plain, withMessage);
    EXPECT_TRUE(withMessage.save(QStringLiteral(PELORUS_SCREENSHOT_DIR "/main-window-message.png")));
}

} // namespace
