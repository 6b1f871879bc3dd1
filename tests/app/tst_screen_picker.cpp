// The screen picker and the countdown on two real monitors (Xorg's dummy driver) under openbox:
// one overlay per screen, clicks, Escape and "Cancel (Esc)", the one-shot result, hovering, and the
// countdown's skip and cancel, clicked while another program is active.

#include "app_test.h"

#include "capture/screen_capture.h"
#include "look/brand.h"
#include "panels/countdown.h"
#include "panels/floating_panel.h"
#include "panels/screen_picker.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include <QCoroTask>

#include <optional>
#include <tuple>

using namespace tamsel;

namespace {

// QGuiApplication promises no order for its top-level windows, so the panels are sorted by x:
// index 0 is the overlay of the left monitor and index 1 that of the right, which the tests rely
// on when they index the list. Hidden panels are left out, so an empty list means that nothing is
// shown any more.
QList<FloatingPanel*> visiblePanels() {
    QList<FloatingPanel*> panels;
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (auto* panel = qobject_cast<FloatingPanel*>(window); panel && panel->isVisible())
            panels.append(panel);
    std::sort(panels.begin(), panels.end(),
              [](FloatingPanel* a, FloatingPanel* b) { return a->x() < b->x(); });
    return panels;
}

// The first child of the content item holds the properties the tests read ("hovering", "number")
// and the methods they invoke. Null when the panel has no child, as value(0) does not assert on an
// empty list.
QQuickItem* viewOf(FloatingPanel* panel) {
    return panel->contentItem()->childItems().value(0);
}

// Runs the picker in the background of the test's event loop.
struct Picking {
    // Two levels for three states: outer empty is no answer yet, outer set with inner empty is a
    // cancel, both set is the picked display.
    std::optional<std::optional<quint32>> result; // set once the picker answered
    int answers = 0;

    void start() {
        // The object comes in as a parameter, not a capture: parameters are copied into the
        // coroutine's frame, while captures would go with the temporary lambda at the end of this
        // statement. The Picking itself has to outlive the pick, since the answer is written
        // through the pointer.
        [](Picking* self) -> QCoro::Task<> {
            auto picking = ScreenPicker::pick();
            const std::optional<quint32> id = co_await picking;
            self->result = id;
            ++self->answers;
        }(this);
    }
};

struct Counting {
    // Empty while the countdown runs; then true for a cancel and false when it ends in a start.
    std::optional<bool> cancelled;

    void start(QScreen* screen) {
        // Both arguments are parameters for the same reason as in Picking::start, and the Counting
        // must stay alive until the answer.
        [](Counting* self, QScreen* on) -> QCoro::Task<> {
            auto counting = Countdown::run(on);
            const bool cancelled = co_await counting;
            self->cancelled = cancelled;
        }(this, screen);
    }
};

} // namespace

class TestScreenPicker : public QObject {
    Q_OBJECT

    bool waitForOverlays(int count) {
        // Waits for exactly this many panels, so one left over from an earlier test fails it as
        // surely as one that is missing. Visible is not enough: a window can be visible to Qt
        // before the X server has exposed it, and clicks and screen grabs need it on the screen.
        return QTest::qWaitFor(
            [count] {
                const QList<FloatingPanel*> panels = visiblePanels();
                return panels.size() == count && std::all_of(panels.begin(), panels.end(),
                                                             [](FloatingPanel* p) { return p->isExposed(); });
            },
            20000);
    }

private slots:
    void initTestCase() {
        // A skip here, in initTestCase, skips every test of the class.
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        Brand::registerFonts();
        // The tests take screens 0 and 1 by index and click at fixed coordinates, so none may
        // start before Qt knows both monitors.
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::screens().size(), 2, 10000);
    }

    // Runs after each test and each data row. Overlays may go a little after the answer, and one
    // still up would spoil the exact count in the next waitForOverlays.
    void cleanup() { QTRY_VERIFY_WITH_TIMEOUT(visiblePanels().isEmpty(), 10000); }

    void displayIDsAreTheCapturesOwn() {
        const auto sources = ScreenCapture::sources(OwnClient{});
        QVERIFY(sources);
        QCOMPARE(sources->displays.size(), 2);
        for (QScreen* screen : QGuiApplication::screens()) {
            // Paired by rectangle, not by index, as the two lists need not be in the same order.
            // The monitors lie side by side, so no two frames are equal.
            const auto it =
                std::find_if(sources->displays.begin(), sources->displays.end(),
                             [screen](const CaptureDisplay& d) { return d.frame == screen->geometry(); });
            QVERIFY(it != sources->displays.end());
            QCOMPARE(ScreenPicker::displayID(screen), it->displayID);
            QVERIFY(it->displayID != 0);
        }
    }

    void sizeText_data() {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << QSizeF(1280, 720) << QString("1280 \u00d7 720");
        // Values that tell dropping from rounding: rounded, they would read 1513 and 983.
        QTest::newRow("a fraction of a point is dropped")
            << QSizeF(1512.9, 982.5) << QString("1512 \u00d7 982");
    }

    void sizeText() {
        QFETCH(QSizeF, size);
        QFETCH(QString, text);
        QCOMPARE(ScreenPicker::sizeText(size), text);
    }

    // Two screens, two overlays; a click on the second picks its display and takes both away.
    void clickingTheSecondScreenPicksIt() {
        Picking picking;
        picking.start();
        QVERIFY(waitForOverlays(2));
        const QList<FloatingPanel*> panels = visiblePanels();
        const QList<QScreen*> screens = QGuiApplication::screens();
        QCOMPARE(panels[0]->geometry(), QRect(0, 0, 1280, 720));
        QCOMPARE(panels[1]->geometry(), QRect(1280, 0, 1280, 720));
        QVERIFY(test::findControl(panels[1], "Cancel (Esc)"));

        // The pointer over the second: it brightens and turns its border red; the first does not.
        QVERIFY(test::xdotool({"mousemove", "--sync", "1600", "200"}));
        // x = 1600 is 320 points into the second screen. The motion travels through the X server,
        // so the overlay learns of it some time later.
        QTRY_VERIFY_WITH_TIMEOUT(viewOf(panels[1])->property("hovering").toBool(), 10000);
        QVERIFY(!viewOf(panels[0])->property("hovering").toBool());
        // The fill's opacity is how much of the screen it hides: 0.55 while hovered, 0.72
        // otherwise. eachScreenShowsThroughItsOverlay checks the same two figures in real pixels.
        QCOMPARE(viewOf(panels[1])->findChild<QQuickItem*>("fill")->opacity(), 0.55);
        QCOMPARE(viewOf(panels[0])->findChild<QQuickItem*>("fill")->opacity(), 0.72);
        // The border of a QML Rectangle is a grouped property, an object of its own, so its colour
        // takes two steps to read.
        QCOMPARE(viewOf(panels[1])
                     ->findChild<QQuickItem*>("border")
                     ->property("border")
                     .value<QObject*>()
                     ->property("color")
                     .value<QColor>(),
                 QColor(Brand::red));
        QTest::qWait(300); // let the hovered look reach the screen for the picture
        test::saveScreenshot(test::grabScreen(QRect(0, 0, 2560, 720)), "screen_picker_two_monitors");

        QVERIFY(test::clickAt(QPoint(1600, 200)));
        QTRY_VERIFY_WITH_TIMEOUT(picking.result.has_value(), 10000);
        QCOMPARE(*picking.result, std::optional<quint32>(ScreenPicker::displayID(screens.value(1))));
        // Checked with no further wait: the overlays have to be gone by the time the answer is in.
        QVERIFY(visiblePanels().isEmpty());
    }

    // Each screen shows through its overlay, dimmed (less while hovered), whether or not a
    // compositing manager blends the overlay with it: the person sees which screen is which.
    void eachScreenShowsThroughItsOverlay_data() { test::desktopRows(); }

    void eachScreenShowsThroughItsOverlay() {
        QFETCH(bool, composited);
        QVERIFY(test::useDesktop(composited));
        const QRgb a = 0xF4EFE6, b = 0x2E5E8C;
        test::XClient desktop;
        // The stripe under a point is x / 64, with b on even stripes and a on odd ones. The points
        // below fall on 30 / 64 = 0 (b), 100 / 64 = 1 (a), 1310 / 64 = 20 (b) and 1380 / 64 = 21
        // (a).
        desktop.setStripedWallpaper(a, b, 64);
        // The pointer is in place before the picker starts, so the second overlay has to notice
        // one that was already there when it opened.
        QVERIFY(test::xdotool({"mousemove", "--sync", "1600", "600"}));
        Picking picking;
        picking.start();
        QVERIFY(waitForOverlays(2));
        QTRY_VERIFY_WITH_TIMEOUT(viewOf(visiblePanels().value(1))->property("hovering").toBool(), 10000);
        QTest::qWait(300);
        const QImage screen = test::grabScreen(QRect(0, 0, 2560, 720));
        test::saveScreenshot(screen, "screen_picker_two_monitors_" + test::desktopName());
        // Plain alpha blending per channel, with 0.5 added so that int() rounds to the nearest.
        // For a's red, 244, the screen's share is 68.32 under a fill of 0.72 and 109.8 under 0.55;
        // the ink adds the rest.
        const auto dimmed = [](QRgb below, double fill) {
            const QRgb ink = Brand::ink;
            return qRgb(int(qRed(below) * (1 - fill) + qRed(ink) * fill + 0.5),
                        int(qGreen(below) * (1 - fill) + qGreen(ink) * fill + 0.5),
                        int(qBlue(below) * (1 - fill) + qBlue(ink) * fill + 0.5));
        };
        // Each channel may be off by 10. Alpha is not compared, so the colours above can be
        // written without it.
        const auto close = [](QRgb x, QRgb y) {
            return std::abs(qRed(x) - qRed(y)) <= 10 && std::abs(qGreen(x) - qGreen(y)) <= 10 &&
                   std::abs(qBlue(x) - qBlue(y)) <= 10;
        };
        // Stripes of 64 points from x = 0: b, a, b, ... on both screens (1280 is a multiple of 128).
        for (const auto& [at, below, fill] : {std::tuple{QPoint(30, 100), b, 0.72},
                                              {QPoint(100, 100), a, 0.72},
                                              {QPoint(1280 + 30, 100), b, 0.55},
                                              {QPoint(1280 + 100, 100), a, 0.55}})
            QVERIFY2(close(screen.pixel(at), dimmed(below, fill)),
                     qPrintable(QStringLiteral("at %1,%2: #%3, not #%4")
                                    .arg(at.x())
                                    .arg(at.y())
                                    .arg(screen.pixel(at) & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                                    .arg(dimmed(below, fill) & 0xFFFFFF, 6, 16, QLatin1Char('0'))));
        // Here only to end the picker before cleanup looks for overlays; what Escape answers is
        // checked in cancelling().
        QVERIFY(test::pressKey("Escape"));
        QTRY_VERIFY_WITH_TIMEOUT(picking.result.has_value(), 10000);
    }

    void cancelling_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Escape as soon as it opens") << "escape";
        QTest::newRow("Cancel (Esc) on the second screen") << "button";
        // Any way an overlay goes away is a cancel; the picker does not wait on a window that is gone.
        QTest::newRow("Alt+F4") << "alt+F4";
        QTest::newRow("the window manager's close") << "close";
        QTest::newRow("iconified") << "iconify";
    }

    void cancelling() {
        QFETCH(QString, how);
        Picking picking;
        picking.start();
        QVERIFY(waitForOverlays(2));
        if (how == "escape" || how == "alt+F4") {
            // A key goes to the window with the focus, and exposed does not yet mean focused: sent
            // too early, it would miss the overlay.
            QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::focusWindow() == visiblePanels().value(0), 10000);
            QVERIFY(test::pressKey(how == "escape" ? "Escape" : how));
        } else if (how == "close") {
            // Only the second overlay is closed, yet the first must go as well, or cleanup fails.
            QVERIFY(test::closeByWindowManager(visiblePanels().value(1)->winId()));
        } else if (how == "iconify") {
            visiblePanels().value(1)->showMinimized();
        } else {
            QQuickItem* cancel = test::findControl(visiblePanels().value(1), "Cancel (Esc)");
            QVERIFY(cancel);
            QVERIFY(test::clickAt(test::centreOnScreen(cancel)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(picking.result.has_value(), 10000);
        QCOMPARE(*picking.result, std::nullopt);
    }

    // The first decision stands: later picks, cancels and Escapes change nothing.
    void theResultIsDeliveredOnce() {
        Picking picking;
        picking.start();
        QVERIFY(waitForOverlays(2));
        const QList<FloatingPanel*> panels = visiblePanels();
        // Called directly on the views, one after another without returning to the event loop, so
        // the later decisions arrive before the first has been dealt with in full. Real clicks
        // would find the overlays already gone.
        QMetaObject::invokeMethod(viewOf(panels[1]), "pick");
        QMetaObject::invokeMethod(viewOf(panels[0]), "pick");
        QMetaObject::invokeMethod(viewOf(panels[0]), "cancel");
        panels[0]->onEscape();
        QTRY_VERIFY_WITH_TIMEOUT(picking.result.has_value(), 10000);
        // Time for a second answer to arrive, if there were one, before they are counted.
        QTest::qWait(100);
        QCOMPARE(picking.answers, 1);
        QCOMPARE(*picking.result,
                 std::optional<quint32>(ScreenPicker::displayID(QGuiApplication::screens().value(1))));
    }

    // Skip during the 2 ends it at once and starts; Cancel ends it cancelled. Both clicked while
    // another program is the active one: the first click counts. The panel closed by the window
    // manager is a cancel too.
    void countdownButtons_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("Click to start now") << "Click to start now" << false;
        QTest::newRow("Cancel") << "Cancel" << true;
        // An empty name means no button: countdownButtons closes the panel through the window
        // manager instead.
        QTest::newRow("the window manager's close") << "" << true;
    }

    void countdownButtons() {
        QFETCH(QString, button);
        QFETCH(bool, cancelled);
        test::XClient other;
        test::WindowOptions options;
        options.title = "Another program";
        const quint32 window = other.createWindow(QRect(1280, 0, 1280, 720), 0x336699, options);
        // --sync returns once the window is active, so the countdown opens while the other program
        // is the active one.
        QVERIFY(test::xdotool({"windowactivate", "--sync", QString::number(window)}));

        QScreen* second = QGuiApplication::screens().value(1);
        Counting counting;
        counting.start(second);
        QVERIFY(waitForOverlays(1));
        FloatingPanel* panel = visiblePanels().value(0);
        // 240 by 260 points, centred on the second screen: its centre is (1920, 360), which puts
        // the top-left corner at (1800, 230).
        QCOMPARE(panel->geometry(), QRect(1280 + 640 - 120, 360 - 130, 240, 260));
        // A guarded pointer: the view may be destroyed when the countdown ends, while the wait
        // below still polls it.
        QPointer<QQuickItem> view = viewOf(panel);
        QTRY_COMPARE_WITH_TIMEOUT(view->property("number").toInt(), 2, 10000);
        if (cancelled) {
            // Lets the 2 be drawn for the picture, and is short enough to leave most of its second
            // for the click.
            QTest::qWait(200);
            test::saveScreenshot(test::grabScreen(QRect(1280 + 640 - 200, 360 - 200, 400, 400)),
                                 "countdown_at_2");
        }
        if (button.isEmpty()) {
            QVERIFY(test::closeByWindowManager(panel->winId()));
        } else {
            QQuickItem* control = test::findControl(panel, button);
            QVERIFY(control);
            QVERIFY(test::clickAt(test::centreOnScreen(control)));
        }
        // Keeps the last number seen once the view is gone. Each poll reads the number before it
        // looks for the answer, so a 1 showing together with the answer would still be caught.
        int last = 2;
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (view)
                    last = view->property("number").toInt();
                return counting.cancelled.has_value();
            },
            10000));
        QCOMPARE(*counting.cancelled, cancelled);
        // Ended during the 2: the 1 never came.
        QCOMPARE(last, 2);
        other.destroy(window);
    }

    // Left alone it shows 3, 2 and 1 for about a second each and says "start".
    void countdownRunsOut() {
        // Started before the countdown, so the time to open the panel counts too. That can only
        // lengthen the measurement, which is why just a lower bound is checked: three seconds less
        // 100 ms of slack.
        QElapsedTimer clock;
        clock.start();
        Counting counting;
        // No screen given: where the panel appears is left to Countdown.
        counting.start(nullptr);
        QVERIFY(waitForOverlays(1));
        QPointer<QQuickItem> view = viewOf(visiblePanels().value(0));
        // Starts with whatever shows once the panel is exposed, so a 3 that had already passed
        // would fail the comparison below.
        QList<int> shown{view->property("number").toInt()};
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Many polls fall within one number, so only changes are added. With the view gone
                // the last number repeats and adds nothing.
                const int number = view ? view->property("number").toInt() : shown.last();
                if (shown.last() != number)
                    shown.append(number);
                return counting.cancelled.has_value();
            },
            30000));
        QCOMPARE(*counting.cancelled, false);
        QCOMPARE(shown, (QList<int>{3, 2, 1}));
        QVERIFY2(clock.elapsed() >= 2900, qPrintable(QString::number(clock.elapsed())));
    }
};

// Two equal monitors in a row, so the second begins at x = 1280. The coordinates throughout the
// tests count on this layout.
TAMSEL_APP_TEST_MAIN(TestScreenPicker, .monitors = {QSize(1280, 720), QSize(1280, 720)})

#include "tst_screen_picker.moc"
