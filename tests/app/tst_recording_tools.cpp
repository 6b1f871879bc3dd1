// The recording tools on a real X server, as a person meets them: the control bar for display and
// window recordings, the pen switched with Alt+Shift+D (the bar growing about its centre), the
// bar's buttons clicked, lines drawn with xdotool on the overlay and seen on the screen and in a
// display recording's frames, clicks going through while the pen is off, fading lines, the
// spotlight, and the hot key given back.

#include "app_test.h"
#include "recorded_frames.h"

#include "look/brand.h"
#include "panels/floating_panel.h"
#include "tools/drawing_overlay.h"
#include "tools/recording_tools.h"
#include "tools/speaker_notes.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

#include <cmath>
#include <memory>

using namespace tamsel;

namespace {

constexpr QRgb wallpaper = 0x2E5E8C;
constexpr QRgb otherColour = 0xF4EFE6;
const QRect otherFrame(100, 60, 600, 400); // another program's window, under the overlay

// Another program on the display: a window that counts the presses it gets, and a wish for
// Alt+Shift+D.
struct OtherProgram {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t window = 0;
    int presses = 0;

    OtherProgram() {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        const uint32_t values[] = {otherColour, XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(otherFrame.x()),
                          int16_t(otherFrame.y()), uint16_t(otherFrame.width()),
                          uint16_t(otherFrame.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        test::placeAsAsked(c, window, otherFrame, true);
        xcb_map_window(c, window);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~OtherProgram() { xcb_disconnect(c); }
    int countPresses() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            if ((e->response_type & ~0x80) == XCB_BUTTON_PRESS)
                ++presses;
            free(e);
        }
        return presses;
    }
    // Grabs Alt+Shift+D (and lets it go at once); true when the server granted it.
    bool canGrabAltShiftD() {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const xcb_keycode_t key = test::keycodeOf(c, 'd');
        auto* error =
            xcb_request_check(c, xcb_grab_key_checked(c, 1, root, XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT, key,
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool granted = error == nullptr;
        free(error);
        if (granted) {
            xcb_ungrab_key(c, key, root, XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT);
            xcb_flush(c);
        }
        return granted;
    }
};

bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Every channel of `c` lies between those of `a` and `b` (give or take `tolerance`): a blend.
bool between(QRgb c, QRgb a, QRgb b, int tolerance) {
    const auto in = [tolerance](int v, int x, int y) {
        return v >= std::min(x, y) - tolerance && v <= std::max(x, y) + tolerance;
    };
    return in(qRed(c), qRed(a), qRed(b)) && in(qGreen(c), qGreen(a), qGreen(b)) &&
           in(qBlue(c), qBlue(a), qBlue(b));
}

QString describe(QRgb c) {
    return QStringLiteral("#%1").arg(c & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

// Our visible panels of `level`.
int shownPanels(int level) {
    int n = 0;
    for (QWindow* w : QGuiApplication::topLevelWindows())
        if (auto* panel = qobject_cast<FloatingPanel*>(w);
            panel && panel->isVisible() && panel->level() == level)
            ++n;
    return n;
}

bool drag(const QList<QPoint>& points) {
    if (!test::xdotool(
            {"mousemove", "--sync", QString::number(points[0].x()), QString::number(points[0].y())}) ||
        !test::xdotool({"mousedown", "1"}))
        return false;
    for (qsizetype i = 1; i < points.size(); ++i) {
        if (!test::xdotool(
                {"mousemove", "--sync", QString::number(points[i].x()), QString::number(points[i].y())}))
            return false;
        QTest::qWait(20);
    }
    return test::xdotool({"mouseup", "1"});
}

} // namespace

class TestRecordingTools : public QObject {
    Q_OBJECT

    std::unique_ptr<test::XClient> desktop;
    std::unique_ptr<OtherProgram> other;
    std::unique_ptr<RecordingTools> tools;
    int stops = 0;

    QQuickItem* control(const QString& name) {
        return tools && tools->bar() ? test::findControl(tools->bar(), name) : nullptr;
    }

    bool exposed(QWindow* window) {
        return QTest::qWaitFor([window] { return window->isExposed(); }, 10000);
    }

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        Brand::registerFonts(); // as the application does at launch
        desktop = std::make_unique<test::XClient>();
        QVERIFY(desktop->connected());
        desktop->setStripedWallpaper(wallpaper, wallpaper, 64);
        other = std::make_unique<OtherProgram>();
    }

    void init() {
        tools = std::make_unique<RecordingTools>();
        tools->actions.stop = [this] { ++stops; };
    }

    void cleanup() {
        tools.reset();
        QTest::qWait(50); // let the panels go
        test::xdotool({"mousemove", "1270", "10"});
    }

    // What the bar offers for each kind of recording, where it stands, and the pen key.
    void theBarForEachRecording_data() {
        QTest::addColumn<bool>("canDraw");
        QTest::addColumn<bool>("hasCamera");
        QTest::newRow("display") << true << false;
        QTest::newRow("display with camera") << true << true;
        QTest::newRow("window") << false << false;
        QTest::newRow("window with camera") << false << true;
    }

    void theBarForEachRecording() {
        QFETCH(bool, canDraw);
        QFETCH(bool, hasCamera);
        const std::optional<quint32> overlayWindow = tools->begin(nullptr, canDraw, hasCamera);
        QCOMPARE(overlayWindow.has_value(), canDraw);
        QCOMPARE(tools->overlay() != nullptr, canDraw);
        if (canDraw)
            QCOMPARE(*overlayWindow, quint32(tools->overlay()->panel()->winId()));
        FloatingPanel* bar = tools->bar();
        QVERIFY(bar);
        QVERIFY(exposed(bar));
        for (const char* name : {"Notes", "Pause", "Restart", "Discard", "Stop"})
            QVERIFY2(control(name), qPrintable(name));
        QCOMPARE(control("Draw") != nullptr, canDraw);
        QCOMPARE(control("Spot") != nullptr, canDraw);
        QCOMPARE(control("Size") != nullptr, hasCamera);
        QCOMPARE(control("Shape") != nullptr, hasCamera);
        QVERIFY(!control("Thin")); // the drawing row only with the pen on

        // Centred on the screen, 24 points above the bottom of its available area.
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect frame = bar->geometry();
        QVERIFY2(std::abs((frame.x() + frame.width() / 2.0) - (screen.x() + screen.width() / 2.0)) <= 1,
                 qPrintable(QStringLiteral("bar at %1,%2").arg(frame.x()).arg(frame.width())));
        QCOMPARE(frame.y() + frame.height(), screen.y() + screen.height() - 24);

        if (canDraw && hasCamera) {
            QTest::qWait(100);
            test::saveScreenshot(test::grabScreen(frame.adjusted(-8, -8, 8, 8)), "control_bar_camera");
        }
        // Alt+Shift+D is ours only for a display recording; for a window recording it does nothing.
        QCOMPARE(tools->penKeyRegistered(), canDraw);
        QCOMPARE(other->canGrabAltShiftD(), !canDraw);
        QVERIFY(test::pressKey("alt+shift+d"));
        if (canDraw) {
            QTRY_VERIFY_WITH_TIMEOUT(tools->model().pen(), 10000);
        } else {
            QTest::qWait(300);
            QVERIFY(!tools->model().pen());
        }
    }

    // Alt+Shift+D twice: the pen on (the drawing row shows, the bar grows about its centre with its
    // bottom edge kept) and off again. The user may have dragged the bar first.
    void thePenKeyTogglesAndTheBarKeepsItsPlace() {
        tools->begin(nullptr, true, false);
        FloatingPanel* bar = tools->bar();
        QVERIFY(exposed(bar));
        bar->setPosition(bar->x() - 100, bar->y() - 50); // dragged by the user
        QTRY_COMPARE_WITH_TIMEOUT(bar->geometry().topLeft(), bar->position(), 5000);
        const QRect off = bar->geometry();
        test::saveScreenshot(test::grabScreen(off.adjusted(-8, -8, 8, 8)), "control_bar_pen_off");

        QVERIFY(test::pressKey("alt+shift+d"));
        QTRY_VERIFY_WITH_TIMEOUT(tools->model().pen(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(bar->height() > off.height(), 10000);
        const QRect on = bar->geometry();
        QVERIFY(control("Thin") && control("Thick") && control("Fade") && control("Clear") &&
                control("Blue"));
        QVERIFY2(std::abs((on.x() + on.width() / 2.0) - (off.x() + off.width() / 2.0)) <= 1,
                 qPrintable(QStringLiteral("centre moved: %1+%2 → %3+%4")
                                .arg(off.x())
                                .arg(off.width())
                                .arg(on.x())
                                .arg(on.width())));
        QCOMPARE(on.y() + on.height(), off.y() + off.height());
        QVERIFY(exposed(bar));
        QTest::qWait(200);
        test::saveScreenshot(test::grabScreen(on.adjusted(-8, -8, 8, 8)), "control_bar_pen_on");

        QVERIFY(test::pressKey("alt+shift+d"));
        QTRY_VERIFY_WITH_TIMEOUT(!tools->model().pen(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(bar->geometry(), off, 10000);
        QVERIFY(!control("Thin"));
    }

    // The bar's buttons clicked as a person does; the model and the overlay follow.
    void theBarsButtons() {
        tools->begin(nullptr, true, false);
        QVERIFY(exposed(tools->bar()));
        QVERIFY(test::clickAt(test::centreOnScreen(control("Draw"))));
        QTRY_VERIFY_WITH_TIMEOUT(tools->model().pen() && control("Blue"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(exposed(tools->bar()) && control("Blue")->isVisible(), 10000);
        QTest::qWait(100); // the bar's new size
        QVERIFY(test::clickAt(test::centreOnScreen(control("Blue"))));
        QTRY_COMPARE_WITH_TIMEOUT(tools->model().color(), 3, 10000);
        QCOMPARE(tools->overlay()->view()->color(), 3);
        QVERIFY(test::clickAt(test::centreOnScreen(control("Thick"))));
        QTRY_VERIFY_WITH_TIMEOUT(tools->model().thick(), 10000);
        QCOMPARE(tools->overlay()->view()->lineWidth(), 8.0);
        QVERIFY(test::clickAt(test::centreOnScreen(control("Fade"))));
        QTRY_VERIFY_WITH_TIMEOUT(!tools->model().fade(), 10000);
        QVERIFY(!tools->overlay()->view()->fade());
        QVERIFY(test::clickAt(test::centreOnScreen(control("Spot"))));
        QTRY_VERIFY_WITH_TIMEOUT(tools->model().spot() && tools->overlay()->view()->spot(), 10000);
        QVERIFY(test::clickAt(test::centreOnScreen(control("Stop"))));
        QTRY_COMPARE_WITH_TIMEOUT(stops, 1, 10000);
        // The same colour again changes nothing; colour, width and fading stay for the next recording.
        tools->actions.color(3);
        QCOMPARE(tools->model().color(), 3);
        tools->begin(nullptr, true, false);
        QCOMPARE(tools->overlay()->view()->color(), 3);
        QCOMPARE(tools->overlay()->view()->lineWidth(), 8.0);
        QVERIFY(!tools->overlay()->view()->fade());
        QVERIFY(!tools->model().pen() && !tools->model().spot());
        // Back to the defaults for the tests that follow.
        tools->actions.color(0);
        tools->actions.thick(false);
        tools->actions.fade();
    }

    // With the pen on, our windows above the overlay keep their clicks and are painted above the
    // drawings: the bar's chips, the notes and the tray icon each do what they do, no press on them
    // leaves a dot, and a line drawn across the bar and the notes shows only around them.
    void thePenLeavesOurWindowsTheirClicks_data() { test::desktopRows(); }

    void thePenLeavesOurWindowsTheirClicks() {
        QFETCH(bool, composited);
        QVERIFY(test::useDesktop(composited));
        QPixmap dot(22, 22);
        dot.fill(Qt::darkGreen);
        QSystemTrayIcon tray{QIcon(dot)};
        QSignalSpy trayClicks(&tray, &QSystemTrayIcon::activated);
        tray.show();
        SpeakerNotes notes;
        notes.toggle();
        tools->begin(nullptr, true, false);
        QVERIFY(exposed(tools->bar()));
        QVERIFY(exposed(notes.panel()->windowHandle()));
        QVERIFY(test::pressKey("alt+shift+d"));
        QTRY_VERIFY_WITH_TIMEOUT(tools->model().pen() && control("Blue") && control("Blue")->isVisible(),
                                 10000);
        QTest::qWait(200); // the bar's new size
        const Strokes& strokes = tools->overlay()->view()->strokes();

        // A line across the bar and the notes: on the screen it shows beside them, never on them.
        const QRect bar = tools->bar()->geometry();
        const QRect notesFrame = notes.panel()->frameGeometry();
        const int barY = bar.center().y(), notesY = notesFrame.center().y();
        QVERIFY(drag(
            {QPoint(bar.left() - 60, barY), QPoint(bar.center().x(), barY), QPoint(bar.right() + 60, barY)}));
        QVERIFY(drag({QPoint(notesFrame.left() - 60, notesY), QPoint(notesFrame.center().x(), notesY)}));
        QTRY_COMPARE_WITH_TIMEOUT(strokes.all().size(), 2, 10000);
        QVERIFY(test::xdotool({"mousemove", "--sync", "640", "360"}));
        QTest::qWait(200);
        const QImage screen = test::grabScreen(QRect(0, 0, 1280, 720));
        test::saveScreenshot(screen, "pen_on_bar_and_notes_" + test::desktopName());
        const QRgb red = 0xEF4444;
        QVERIFY2(near(screen.pixel(bar.left() - 30, barY), red, 8),
                 qPrintable(describe(screen.pixel(bar.left() - 30, barY))));
        for (const QPoint at : {QPoint(bar.left() + 4, barY), QPoint(bar.center().x(), barY + 1),
                                QPoint(notesFrame.center().x() - 40, notesY)})
            QVERIFY2(!near(screen.pixel(at), red, 40),
                     qPrintable(QStringLiteral("a line over our window at %1,%2").arg(at.x()).arg(at.y())));

        // Each of our windows takes its own click; nothing is drawn by them.
        const int lines = int(strokes.all().size());
        const auto click = [](QQuickItem* item) { return item && test::clickAt(test::centreOnScreen(item)); };
        QVERIFY(click(control("Blue")));
        QTRY_COMPARE_WITH_TIMEOUT(tools->model().color(), 3, 10000);
        QVERIFY(click(control("Thick")));
        QTRY_VERIFY_WITH_TIMEOUT(tools->model().thick(), 10000);
        QVERIFY(click(control("Fade")));
        QTRY_VERIFY_WITH_TIMEOUT(!tools->model().fade(), 10000);
        QVERIFY(test::clickAt(notes.editor()->mapToGlobal(notes.editor()->rect().center())));
        QTRY_VERIFY_WITH_TIMEOUT(notes.editor()->hasFocus(), 10000);
        const QRect icon = tray.geometry();
        QVERIFY2(icon.isValid(), "the tray icon has no place");
        QVERIFY(test::clickAt(icon.center()));
        QTRY_VERIFY_WITH_TIMEOUT(!trayClicks.isEmpty(), 10000);
        QCOMPARE(strokes.all().size(), lines);
        QVERIFY(click(control("Clear")));
        QTRY_VERIFY_WITH_TIMEOUT(strokes.all().isEmpty(), 10000);
        QVERIFY(click(control("Stop")));
        QTRY_COMPARE_WITH_TIMEOUT(stops, 1, 10000);
        QVERIFY(strokes.all().isEmpty());
        stops = 0;
        tools->actions.color(0);
        tools->actions.thick(false);
        tools->actions.fade();
    }

    // A chip's tool tip, after the pointer rests on it: in the house look, just above the bar, so
    // that it covers none of the chips; gone when the pointer leaves.
    void theToolTipsStandAboveTheBar() {
        tools->begin(nullptr, true, false);
        QVERIFY(exposed(tools->bar()));
        QQuickItem* stop = control("Stop");
        QVERIFY(stop);
        QVERIFY(test::xdotool({"mousemove", "--sync", QString::number(test::centreOnScreen(stop).x()),
                               QString::number(test::centreOnScreen(stop).y())}));
        const auto shownTip = [] {
            for (QWindow* w : QGuiApplication::topLevelWindows())
                if (auto* panel = qobject_cast<FloatingPanel*>(w);
                    panel && panel->isVisible() && panel->level() == FloatingPanel::ToolTipLevel)
                    return panel;
            return static_cast<FloatingPanel*>(nullptr);
        };
        QTRY_VERIFY_WITH_TIMEOUT(shownTip() && shownTip()->isExposed(), 10000);
        FloatingPanel* tip = shownTip();
        const QRect bar = tools->bar()->geometry();
        QVERIFY2(
            tip->geometry().bottom() < bar.top(),
            qPrintable(
                QStringLiteral("tip bottom %1, bar top %2").arg(tip->geometry().bottom()).arg(bar.top())));
        QVERIFY(!test::accessibleNameStarting(tip->contentItem(), "Stop and copy link").isEmpty());
        QTest::qWait(100);
        test::saveScreenshot(test::grabScreen(bar.united(tip->geometry()).adjusted(-20, -20, 20, 20)),
                             "control_bar_tool_tip");
        QVERIFY(test::xdotool({"mousemove", "--sync", "640", "100"}));
        QTRY_VERIFY_WITH_TIMEOUT(!shownTip(), 10000);
    }

    void theTime() {
        tools->begin(nullptr, false, false);
        tools->model().setElapsed(125);
        QQuickItem* time = control("Elapsed time");
        QVERIFY(time);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(time);
        QCOMPARE(iface->text(QAccessible::Description), QStringLiteral("2:05"));
        QVERIFY(control("Pause") && !control("Resume"));
        tools->model().setPaused(true);
        QVERIFY(control("Resume") && !control("Pause"));
    }

    // begin twice: one bar, one overlay, one hot key (a press switches the pen once).
    void beginTwiceLeavesOneOfEach() {
        tools->begin(nullptr, true, true);
        tools->begin(nullptr, true, true);
        QTest::qWait(100);
        QCOMPARE(shownPanels(FloatingPanel::ControlBarLevel), 1);
        QCOMPARE(shownPanels(FloatingPanel::DrawingOverlayLevel), 1);
        QVERIFY(!other->canGrabAltShiftD());
        QVERIFY(test::pressKey("alt+shift+d"));
        QTRY_VERIFY_WITH_TIMEOUT(tools->model().pen(), 10000);
        QTest::qWait(300);
        QVERIFY(tools->model().pen());
    }

    // After end, nothing of ours is left and Alt+Shift+D belongs to whoever wants it.
    void endGivesEverythingBack() {
        tools->begin(nullptr, true, false);
        QVERIFY(!other->canGrabAltShiftD());
        tools->end();
        QTest::qWait(100);
        QCOMPARE(shownPanels(FloatingPanel::ControlBarLevel), 0);
        QCOMPARE(shownPanels(FloatingPanel::DrawingOverlayLevel), 0);
        QVERIFY(!tools->bar() && !tools->overlay());
        QVERIFY(other->canGrabAltShiftD());
        tools->end(); // nothing shown: nothing happens
    }

    // The pen off lets the pointer through to the program below; on, every press draws instead.
    void theOverlayTakesClicksOnlyWithThePen_data() {
        QTest::addColumn<bool>("pen");
        QTest::newRow("pen off") << false;
        QTest::newRow("pen on") << true;
    }

    void theOverlayTakesClicksOnlyWithThePen() {
        QFETCH(bool, pen);
        tools->begin(nullptr, true, false);
        QVERIFY(exposed(tools->overlay()->panel()));
        tools->setPen(pen);
        const int before = other->countPresses();
        QVERIFY(test::clickAt(QPoint(300, 200)));
        if (pen) {
            QTRY_COMPARE_WITH_TIMEOUT(tools->overlay()->view()->strokes().all().size(), 1, 10000);
            QTest::qWait(300);
            QCOMPARE(other->countPresses(), before);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(other->countPresses(), before + 1, 10000);
            QVERIFY(tools->overlay()->view()->strokes().all().isEmpty());
        }
    }

    // A line drawn with the pen shows on the screen, only where it is drawn (the rest of the
    // screen is what lies below), and in the frames of a display recording; a click leaves a dot.
    void aDrawnLineIsOnScreenAndRecorded() {
        const std::optional<quint32> overlayWindow = tools->begin(nullptr, true, false);
        QVERIFY(overlayWindow);
        tools->actions.fade(); // fading off: the line stays while it is checked
        tools->actions.thick(true);
        tools->setPen(true);
        QVERIFY(drag({QPoint(200, 300), QPoint(300, 300), QPoint(400, 300), QPoint(500, 320)}));
        QVERIFY(test::clickAt(QPoint(900, 500)));
        QTRY_COMPARE_WITH_TIMEOUT(tools->overlay()->view()->strokes().all().size(), 2, 10000);
        QVERIFY(!tools->overlay()->view()->strokes().drawing());
        QVERIFY(test::xdotool({"mousemove", "--sync", "1270", "10"})); // the pointer out of the way
        const QRgb red = 0xEF4444;
        QTRY_VERIFY_WITH_TIMEOUT(near(test::grabScreen(QRect(0, 0, 1280, 720)).pixel(350, 300), red, 8) &&
                                     near(test::grabScreen(QRect(0, 0, 1280, 720)).pixel(900, 500), red, 8),
                                 10000);
        const QImage screen = test::grabScreen(QRect(0, 0, 1280, 720));
        test::saveScreenshot(screen, "drawing_line_screen");
        // On the screen: the line, the dot, and elsewhere what lies below.
        QVERIFY2(near(screen.pixel(900, 500), red, 8), qPrintable(describe(screen.pixel(900, 500))));
        QVERIFY2(near(screen.pixel(350, 250), otherColour, 4), qPrintable(describe(screen.pixel(350, 250))));
        QVERIFY2(near(screen.pixel(1000, 200), wallpaper, 4), qPrintable(describe(screen.pixel(1000, 200))));
        QVERIFY2(near(screen.pixel(900, 510), wallpaper, 4), qPrintable(describe(screen.pixel(900, 510))));
        // The line's edge: its own colour, or what lies below; nothing darker.
        for (int y = 290; y <= 310; ++y) {
            const QRgb c = screen.pixel(350, y);
            QVERIFY2(near(c, red, 8) || near(c, otherColour, 4), qPrintable(describe(c)));
        }

        // A display recording with the overlay named, and a window of ours that must be hidden
        // (the capture then paints the screen itself).
        QWindow hidden;
        hidden.setFlags(Qt::Tool | Qt::FramelessWindowHint);
        hidden.setGeometry(800, 100, 200, 150);
        hidden.show();
        QVERIFY(exposed(&hidden));
        const QList<QImage> frames =
            test::recordFrames({*overlayWindow}, [](const QList<QImage>& f) { return f.size() >= 2; });
        QVERIFY(!frames.isEmpty());
        const QImage frame = frames.last();
        test::saveScreenshot(frame, "drawing_line_recorded");
        QVERIFY2(near(frame.pixel(350, 300), red, 24), qPrintable(describe(frame.pixel(350, 300))));
        QVERIFY2(near(frame.pixel(900, 500), red, 24), qPrintable(describe(frame.pixel(900, 500))));
        QVERIFY2(near(frame.pixel(350, 250), otherColour, 12), qPrintable(describe(frame.pixel(350, 250))));
        QVERIFY2(near(frame.pixel(900, 175), wallpaper, 12), qPrintable(describe(frame.pixel(900, 175))));
        tools->actions.thick(false);
        tools->actions.fade();
    }

    // A fading line is whole for 3 s after it ends, half gone at 3.5 s and gone after 4 s,
    // leaving nothing of the overlay on the screen.
    void aFadingLineFadesAway_data() { test::desktopRows(); }

    void aFadingLineFadesAway() {
        QFETCH(bool, composited);
        QVERIFY(test::useDesktop(composited));
        tools->begin(nullptr, true, false);
        tools->setPen(true);
        DrawingView* view = tools->overlay()->view();
        QVERIFY(drag({QPoint(760, 120), QPoint(860, 140), QPoint(960, 120)}));
        QTRY_VERIFY_WITH_TIMEOUT(view->strokes().all().size() == 1 && !view->strokes().drawing(), 10000);
        const double endedAt = *view->strokes().all().first().endedAt;
        QTRY_VERIFY_WITH_TIMEOUT(uptime() >= endedAt + 3.5, 10000);
        QTest::qWait(60); // a tick's repaint
        const double opacity = Strokes::opacity(view->strokes().all().value(0), uptime());
        QImage half = test::grabScreen(QRect(700, 60, 320, 140));
        test::saveScreenshot(half, "drawing_fading_half_way_" + test::desktopName());
        QVERIFY(opacity > 0.2 && opacity < 0.5);
        // Without a compositing manager the line dissolves (part of its pixels in its colour, the
        // rest showing what lies below); with one it is blended with what lies below. Never darker.
        int lit = 0;
        for (int y = 0; y < half.height(); ++y)
            for (int x = 0; x < half.width(); ++x) {
                const QRgb c = half.pixel(x, y);
                if (composited) {
                    QVERIFY2(between(c, wallpaper, 0xEF4444, 6), qPrintable(describe(c)));
                    lit += !near(c, wallpaper, 6);
                } else {
                    QVERIFY2(near(c, 0xEF4444, 4) || near(c, wallpaper, 4), qPrintable(describe(c)));
                    lit += near(c, 0xEF4444, 4);
                }
            }
        QVERIFY(lit > 0);
        QTRY_VERIFY_WITH_TIMEOUT(view->strokes().all().isEmpty(), 10000);
        QVERIFY(view->shape().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(near(test::grabScreen(QRect(0, 0, 1280, 720)).pixel(860, 140), wallpaper, 4),
                                 5000);
    }

    // The spotlight follows the pointer: a yellow disc under it, and the screen around unchanged.
    void theSpotlightFollowsThePointer_data() { test::desktopRows(); }

    void theSpotlightFollowsThePointer() {
        QFETCH(bool, composited);
        QVERIFY(test::useDesktop(composited));
        tools->begin(nullptr, true, false);
        DrawingView* view = tools->overlay()->view();
        tools->actions.spot();
        QVERIFY(view->spot());
        QVERIFY(test::xdotool({"mousemove", "--sync", "1000", "300"}));
        QTRY_COMPARE_WITH_TIMEOUT(view->spotAt(), QPointF(1000, 300), 10000);
        QVERIFY(test::xdotool({"mousemove", "--sync", "1040", "330"}));
        QTRY_COMPARE_WITH_TIMEOUT(view->spotAt(), QPointF(1040, 330), 10000);
        QTest::qWait(100);
        desktop->setInvisiblePointer();
        QTest::qWait(100);
        const QImage screen = test::grabScreen(QRect(0, 0, 1280, 720));
        test::saveScreenshot(screen.copy(960, 250, 160, 160), "drawing_spotlight_" + test::desktopName());
        // Without a compositing manager, inside the ring about a third of the pixels are the
        // spotlight's yellow and the rest is what lies below; with one, every pixel is yellow at
        // 0.35 over what lies below. Never a dark disc; outside, the wallpaper. The ring is yellow.
        int yellow = 0, below = 0, other = 0;
        const QRgb blend = qRgb(qRed(wallpaper) * 0.65 + 250 * 0.35, qGreen(wallpaper) * 0.65 + 204 * 0.35,
                                qBlue(wallpaper) * 0.65 + 21 * 0.35);
        for (int y = 330 - 20; y <= 330 + 20; ++y)
            for (int x = 1040 - 20; x <= 1040 + 20; ++x) {
                const QRgb c = screen.pixel(x, y);
                if (std::hypot(x - 1040, y - 330) > 20)
                    continue;
                if (composited)
                    near(c, blend, 8) ? ++yellow : ++other;
                else
                    near(c, 0xFACC15, 4) ? ++yellow : near(c, wallpaper, 4) ? ++below : ++other;
            }
        const double share = double(yellow) / (yellow + below + other);
        QVERIFY2(
            other == 0 && (composited ? share == 1 : share > 0.3 && share < 0.45),
            qPrintable(QStringLiteral("%1 yellow, %2 below, %3 other").arg(yellow).arg(below).arg(other)));
        QVERIFY2(near(screen.pixel(1040 + 26, 330), 0xFACC15, 40),
                 qPrintable(describe(screen.pixel(1066, 330))));
        QVERIFY2(near(screen.pixel(1040 + 40, 330), wallpaper, 4),
                 qPrintable(describe(screen.pixel(1080, 330))));
    }
};

TAMSEL_APP_TEST_MAIN(TestRecordingTools, .trayHost = true)

#include "tst_recording_tools.moc"
