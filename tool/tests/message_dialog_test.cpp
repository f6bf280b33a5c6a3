/*
 * Checks showMessage on a shown widget. It puts an Overlay layer over the whole widget as a direct
 * child, with a CustomModalDialog box inside that holds a title label, a text label and an OK
 * button. lastMessage finds these parts by walking the covered widget's children, so each test
 * calls showMessage first and then reads the parts. The tests cover layout, plain-text display,
 * which pair OK removes, the blink on a press beside the box, presses passing through to
 * CoveredWidget, and cleanup when the covered widget is deleted.
 */
#include "message_dialog.h"

#include "gui_test_support.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Stands for the upgrade window: records the presses that reach it.
class CoveredWidget : public QWidget
{
public:
    // Raised only by presses that get past the overlay to this widget; the base call keeps Qt's
    // own press handling.
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent *e) override
    {
        ++presses;
        QWidget::mousePressEvent(e);
    }
};

// A member left null means that part was not found; tests assert on the members before using them.
struct Parts {
    Overlay *overlay = nullptr;
    CustomModalDialog *dialog = nullptr;
    QLabel *title = nullptr;
    QLabel *text = nullptr;
    QPushButton *ok = nullptr;
};

// The pair that the last showMessage put on covered.
Parts lastMessage(QWidget &covered)
{
    Parts p;
    // Direct children only, so overlays shown on child widgets are not picked up here.
    const auto overlays = covered.findChildren<Overlay *>(QString(), Qt::FindDirectChildrenOnly);
    if (overlays.isEmpty())
        return p;
    // The last child is the one added by the latest showMessage, which OkRemovesOnlyItsOwnPair
    // relies on to tell two pairs apart.
    p.overlay = overlays.last();
    p.dialog = p.overlay->dialog;
    const auto labels = p.dialog->findChildren<QLabel *>();
    // Title and text are only filled when the box holds exactly two labels, taken in child order.
    if (labels.size() == 2) {
        p.title = labels[0];
        p.text = labels[1];
    }
    p.ok = p.dialog->findChild<QPushButton *>();
    return p;
}

class MessageDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The odd width makes the centring below depend on truncation: 641 / 2 is 320, and 320 -
        // 167 gives 153.
        covered.resize(641, 500);
        covered.show();
    }
    CoveredWidget covered;
};

TEST_F(MessageDialogTest, BoxSitsInTheMiddleOfALayerOverTheWholeWidget)
{
    showMessage(&covered, QStringLiteral("failed"), QStringLiteral("Connection failed."));
    const Parts p = lastMessage(covered);
    ASSERT_TRUE(p.overlay && p.dialog && p.title && p.text && p.ok);

    EXPECT_EQ(p.overlay->geometry(), QRect(0, 0, 641, 500));
    EXPECT_TRUE(p.overlay->isVisible());
    EXPECT_EQ(p.dialog->parentWidget(), p.overlay);
    EXPECT_FALSE(p.dialog->isWindow());
    EXPECT_EQ(p.dialog->size(), QSize(334, 196));
    // 641 / 2 - 334 / 2 and 500 / 2 - 196 / 2, halves truncated.
    EXPECT_EQ(p.dialog->pos(), QPoint(153, 152));
    EXPECT_TRUE(p.dialog->isVisible());

    EXPECT_EQ(p.title->pos(), QPoint(55, 32));
    EXPECT_EQ(p.title->text(), QStringLiteral("failed"));
    EXPECT_EQ(p.title->styleSheet(), dialogTitleStyle);
    EXPECT_EQ(p.text->pos(), QPoint(33, 100));
    EXPECT_EQ(p.text->width(), 300);
    EXPECT_TRUE(p.text->wordWrap());
    EXPECT_EQ(p.text->text(), QStringLiteral("Connection failed."));
    EXPECT_EQ(p.text->styleSheet(), dialogTextStyle);
    EXPECT_EQ(p.ok->geometry(), QRect(250, 132, 65, 32));
    EXPECT_EQ(p.ok->text(), QStringLiteral("OK"));
    // Passes while the window is inactive, since focus cannot be judged then; only an active
    // window with focus on OK fails.
    EXPECT_FALSE(covered.isActiveWindow() && QApplication::focusWidget() == p.ok)
        << "the box takes no keyboard focus";
}

TEST_F(MessageDialogTest, CameraTextIsShownAsPlainTextNeverAsMarkup)
{
    const QString title = QStringLiteral("<b>failed</b>");
    const QString text = QStringLiteral("<img src=\"http://192.168.1.1/x.png\"> -> 120 is prohibited from updating.");
    showMessage(&covered, title, text);
    const Parts p = lastMessage(covered);
    ASSERT_TRUE(p.title && p.text);
    EXPECT_EQ(p.title->textFormat(), Qt::PlainText);
    EXPECT_EQ(p.text->textFormat(), Qt::PlainText);
    EXPECT_EQ(p.text->text(), text);
}

TEST_F(MessageDialogTest, LongTextWrapsDownwardsAtItsFixedWidth)
{
    // Twelve words of 40 x's, each followed by a space, 492 characters in all, so the label must
    // grow past three lines of height at its 300 pixel width.
    showMessage(&covered, QStringLiteral("failed"), QString(40, QChar('x')).append(' ').repeated(12));
    const Parts p = lastMessage(covered);
    ASSERT_TRUE(p.text);
    EXPECT_EQ(p.text->pos(), QPoint(33, 100));
    EXPECT_EQ(p.text->width(), 300);
    EXPECT_GT(p.text->height(), 3 * p.text->fontMetrics().height());
}

TEST_F(MessageDialogTest, OkRemovesOnlyItsOwnPair)
{
    showMessage(&covered, QStringLiteral("failed"), QStringLiteral("first"));
    const Parts first = lastMessage(covered);
    showMessage(&covered, QStringLiteral("success"), QStringLiteral("second"));
    const Parts second = lastMessage(covered);
    ASSERT_NE(first.overlay, second.overlay);
    // findChildren searches all levels here, and the two pairs shown are the only overlays under
    // covered.
    EXPECT_EQ(covered.findChildren<Overlay *>().size(), 2);

    QPointer<Overlay> firstOverlay(first.overlay), secondOverlay(second.overlay);
    QPointer<CustomModalDialog> secondDialog(second.dialog);
    // Removal can be deferred, so the check waits in processEventsUntil, which also delivers
    // DeferredDelete events; the dialog goes with its overlay, and the first pair stays.
    QTest::mouseClick(second.ok, Qt::LeftButton);
    EXPECT_TRUE(processEventsUntil([&] { return secondOverlay.isNull(); }));
    EXPECT_TRUE(secondDialog.isNull());
    EXPECT_FALSE(firstOverlay.isNull());

    QTest::mouseClick(first.ok, Qt::LeftButton);
    EXPECT_TRUE(processEventsUntil([&] { return firstOverlay.isNull(); }));
    EXPECT_TRUE(covered.findChildren<Overlay *>().isEmpty());
}

TEST_F(MessageDialogTest, PressBesideTheBoxMakesItsContentsBlinkAndTravelsOn)
{
    showMessage(&covered, QStringLiteral("failed"), QStringLiteral("Connection failed."));
    const Parts p = lastMessage(covered);
    ASSERT_TRUE(p.ok);

    // (5, 5) lies outside the box, which starts at (153, 152).
    QTest::mousePress(p.overlay, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QTest::mouseRelease(p.overlay, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(covered.presses, 1) << "the press is not consumed";
    // The blink first hides OK, title and text within 1 s while the box stays, then shows all
    // three again within 2 s.
    EXPECT_TRUE(processEventsUntil([&] { return !p.ok->isVisible(); }, 1000));
    EXPECT_FALSE(p.title->isVisible());
    EXPECT_FALSE(p.text->isVisible());
    EXPECT_TRUE(p.dialog->isVisible()) << "the box itself stays";
    EXPECT_TRUE(processEventsUntil([&] { return p.ok->isVisible() && p.title->isVisible() && p.text->isVisible(); },
                                   2000));
}

TEST_F(MessageDialogTest, PressOnTheBoxOrItsEdgeDoesNotBlink)
{
    showMessage(&covered, QStringLiteral("failed"), QStringLiteral("Connection failed."));
    const Parts p = lastMessage(covered);
    ASSERT_TRUE(p.ok);
    // A point inside the box, its top-left pixel and its bottom-right pixel, which is (333, 195)
    // for a 334 by 196 box.
    for (const QPoint &at : {QPoint(10, 10), QPoint(0, 0), QPoint(333, 195)}) {
        SCOPED_TRACE(at.x());
        QTest::mouseClick(p.dialog, Qt::LeftButton, Qt::NoModifier, at);
        // Runs events for 30 ms with a condition that never holds, giving any blink time to start.
        processEventsUntil([] { return false; }, 30);
        EXPECT_TRUE(p.ok->isVisible());
        EXPECT_TRUE(p.title->isVisible());
    }
}

TEST_F(MessageDialogTest, APressAfterTheBoxClosedOnItsOwnFindsNoBox)
{
    showMessage(&covered, QStringLiteral("failed"), QStringLiteral("Connection failed."));
    const Parts p = lastMessage(covered);
    ASSERT_TRUE(p.dialog);
    QPointer<Overlay> overlay(p.overlay);
    QPointer<CustomModalDialog> dialog(p.dialog);
    int outside = 0;
    // Counts the overlay's signal for presses beside the box.
    QObject::connect(p.overlay, &Overlay::outsideClicked, [&] { ++outside; });

    // A close request deletes the box alone; the dimming layer stays.
    p.dialog->close();
    EXPECT_TRUE(processEventsUntil([&] { return dialog.isNull(); }));
    ASSERT_FALSE(overlay.isNull());
    // The overlay's dialog pointer must read null once the box is deleted.
    EXPECT_TRUE(overlay->dialog.isNull());

    QTest::mouseClick(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    // (320, 250) is where the box used to be; with the box gone it counts as a plain press too.
    QTest::mouseClick(overlay, Qt::LeftButton, Qt::NoModifier, QPoint(320, 250));
    EXPECT_EQ(outside, 0) << "with no box there is nothing to blink";
    EXPECT_EQ(covered.presses, 2) << "the presses still travel on";
}

TEST_F(MessageDialogTest, DeletingTheCoveredWidgetTakesTheMessageAlong)
{
    auto *inner = new QWidget(&covered);
    inner->resize(200, 200);
    inner->show();
    showMessage(inner, QStringLiteral("failed"), QStringLiteral("x"));
    QPointer<CustomModalDialog> dialog(lastMessage(*inner).dialog);
    ASSERT_FALSE(dialog.isNull());
    // No event processing follows: the overlay and box are children of inner, so Qt deletes them
    // together with it at once.
    delete inner;
    EXPECT_TRUE(dialog.isNull());
}

} // namespace
