// Floating panels as a person meets them, under a real window manager (openbox): Escape with and
// without a handler, panels that never take keys, the first click while another application is
// active, the order of our panels, and every desktop.

#include "app_test.h"

#include "look/views.h"
#include "panels/first_click_host.h"
#include "panels/floating_panel.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>

#include <xcb/xcb.h>

#include <memory>

using namespace tamsel;

namespace {

// A view with one button ("Press me") and an Escape counter of its own.
QQuickItem* makeProbe() {
    QQmlComponent component(&Views::engine());
    component.setData(R"(
        import QtQuick
        import TamselApp
        Rectangle {
            property int escapes: 0
            property int clicks: 0
            color: Brand.cream
            focus: true
            Keys.onEscapePressed: escapes++
            DudoButton {
                anchors.centerIn: parent
                width: 160
                text: "Press me"
                onClicked: parent.clicks++
            }
        })",
                      QUrl("qrc:/tests/Probe.qml"));
    // create() returns null when the QML does not compile, and the cast gives null too when the
    // root is not a QQuickItem. The errors then go to the log, which is where to look first when a
    // test fails for want of its probe.
    auto* item = qobject_cast<QQuickItem*>(component.create());
    if (!item)
        qWarning() << component.errors();
    return item;
}

// Sets up the panel before it comes forward: key handling and frame first, then the probe as its
// content. Callers still have to call orderFrontRegardless() and wait with exposed(). The panel
// lives as long as the returned pointer, so a test's panels are gone when the next test starts.
std::unique_ptr<FloatingPanel> makePanel(int level, const QRect& frame, bool takesKeys) {
    auto panel = std::make_unique<FloatingPanel>(level);
    panel->setTakesKeys(takesKeys);
    panel->setGeometry(frame);
    FirstClickHost::host(panel.get(), makeProbe());
    return panel;
}

// Runs the event loop until the window is on screen, and gives false after ten seconds. Button
// positions and clicks mean something only after this.
bool exposed(QWindow* window) {
    return QTest::qWaitFor([window] { return window->isExposed(); }, 10000);
}

// A second connection to the X server, beside Qt's, to see what the window manager really made of
// our windows. Its helpers send a request and block for the reply, which the caller must free.
// Changes made through Qt's connection may show up here a little later, so tests repeat the reads
// that depend on them.
struct X {
    // A null display name means the one in DISPLAY.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~X() { xcb_disconnect(c); }
    // The root window of the first screen. The setup data belongs to the connection, so nothing is
    // freed here.
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    xcb_atom_t atom(const char* name) {
        // The 0 asks the server to create the atom if it does not exist yet, so an unknown name
        // gives a new number. The result is 0 only when no reply came.
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    }
    QList<quint32> property(xcb_window_t window, const char* name) {
        // The 0 after the connection leaves the property in place; the last two numbers are offset
        // and length in 32-bit units, so at most 64 values are read. A window without the property
        // answers with format 0, which ends in an empty list below.
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom(name), XCB_ATOM_ANY, 0, 64),
                                         nullptr);
        QList<quint32> values;
        if (r && r->format == 32) {
            auto* data = static_cast<const quint32*>(xcb_get_property_value(r));
            // The length is in bytes and a value takes four, so 8 bytes make 2 values. The list
            // copies them, because the data lies inside the reply that is freed next.
            values = QList<quint32>(data, data + xcb_get_property_value_length(r) / 4);
        }
        free(r);
        return values;
    }
    // The root's child that is `window` or holds it (the window manager's frame).
    xcb_window_t topLevel(xcb_window_t window) {
        // Climbs one parent at a time. For a framed window the first pass finds the frame as
        // parent, the second finds the root as the frame's parent and returns the frame. An
        // unframed window is returned in the first pass; a window that no longer exists gives 0.
        for (;;) {
            auto* r = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
            if (!r)
                return 0;
            const xcb_window_t parent = r->parent, root = r->root;
            free(r);
            if (parent == root)
                return window;
            window = parent;
        }
    }
    // The root's children, bottom to top.
    QList<xcb_window_t> stack() {
        // The server lists children from the bottommost up, so a higher index means nearer to the
        // viewer.
        auto* r = xcb_query_tree_reply(c, xcb_query_tree(c, root()), nullptr);
        QList<xcb_window_t> children;
        if (r) {
            const xcb_window_t* data = xcb_query_tree_children(r);
            children = QList<xcb_window_t>(data, data + xcb_query_tree_children_length(r));
        }
        free(r);
        return children;
    }
};

} // namespace

class TestFloatingPanel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Skipping in initTestCase skips the whole class, with the missing piece as the reason.
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
    }

    // Escape is pressed twice in both rows, so the two expected counts add up to 2 and differ only
    // in who gets the presses.
    void escape_data() {
        QTest::addColumn<bool>("handler");
        QTest::addColumn<int>("handled");
        QTest::addColumn<int>("reachedContent");
        QTest::newRow("with a handler: the handler, once per press") << true << 2 << 0;
        QTest::newRow("without: the content's own handling") << false << 0 << 2;
    }

    void escape() {
        QFETCH(bool, handler);
        QFETCH(int, handled);
        QFETCH(int, reachedContent);
        auto panel = makePanel(FloatingPanel::PickerLevel, QRect(100, 100, 400, 300), true);
        int calls = 0;
        if (handler)
            panel->onEscape = [&calls] { ++calls; };
        panel->orderFrontRegardless();
        panel->requestActivate();
        QVERIFY(exposed(panel.get()));
        // Keys go to the window with the focus, so a press before this point could land elsewhere.
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::focusWindow(), panel.get(), 10000);
        QVERIFY(test::pressKey("Escape"));
        QVERIFY(test::pressKey("Escape"));
        // The probe is the first child of the content item; value(0) gives null instead of
        // asserting when there is none.
        QQuickItem* content = panel->contentItem()->childItems().value(0);
        // Waits for both presses wherever they arrive, 2 + 0 or 0 + 2, so that the exact split can
        // be compared at once afterwards.
        QTRY_COMPARE_WITH_TIMEOUT(calls + content->property("escapes").toInt(), 2, 10000);
        QCOMPARE(calls, handled);
        QCOMPARE(content->property("escapes").toInt(), reachedContent);
    }

    // A panel that does not take keys stays inactive even when clicked, and Escape goes to the
    // window that has the focus.
    void withoutKeysTheFocusStaysWhereItIs() {
        // This panel holds the focus first; its frame ends clear of the other one's, so the click
        // below can hit only the panel without keys.
        auto focused = makePanel(FloatingPanel::PickerLevel, QRect(600, 100, 300, 200), true);
        focused->orderFrontRegardless();
        focused->requestActivate();
        QVERIFY(exposed(focused.get()));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::focusWindow(), focused.get(), 10000);

        auto panel = makePanel(FloatingPanel::ControlBarLevel, QRect(100, 100, 300, 200), false);
        int calls = 0;
        panel->onEscape = [&calls] { ++calls; };
        panel->orderFrontRegardless();
        QVERIFY(exposed(panel.get()));
        QQuickItem* button = test::findControl(panel.get(), "Press me");
        QVERIFY(button);
        QVERIFY(test::clickAt(test::centreOnScreen(button)));
        QQuickItem* content = panel->contentItem()->childItems().value(0);
        QTRY_COMPARE_WITH_TIMEOUT(content->property("clicks").toInt(), 1, 10000);
        QVERIFY(test::pressKey("Escape"));
        QQuickItem* other = focused->contentItem()->childItems().value(0);
        // Once the press has arrived here, a count of 0 in the other panel's handler is a real
        // result and not just a check made too early.
        QTRY_COMPARE_WITH_TIMEOUT(other->property("escapes").toInt(), 1, 10000);
        QCOMPARE(calls, 0);
        QVERIFY(QGuiApplication::focusWindow() != panel.get());
    }

    // Another program's window is active; one click on our panel's button works at once.
    void theFirstClickReachesTheControl_data() {
        QTest::addColumn<bool>("takesKeys");
        QTest::newRow("a panel that takes keys") << true;
        QTest::newRow("a panel that does not") << false;
    }

    void theFirstClickReachesTheControl() {
        QFETCH(bool, takesKeys);
        test::XClient other;
        QVERIFY(other.connected());
        test::WindowOptions options;
        options.title = "Another program";
        // WM_CLASS holds two strings, each with its own closing null: 5 + 1 + 5 + 1 = 12 bytes.
        // Without the length the array would stop at the first null.
        options.wmClass = QByteArray("other\0Other\0", 12);
        const quint32 window = other.createWindow(QRect(0, 0, 1280, 720), 0x336699, options);
        QVERIFY(test::xdotool({"windowactivate", "--sync", QString::number(window)}));
        // Qt hears of the lost focus through an event, so the test waits until none of our windows
        // has it.
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::focusWindow(), nullptr, 10000);

        auto panel = makePanel(FloatingPanel::PickerLevel, QRect(400, 200, 300, 200), takesKeys);
        // The panel is not asked to become active, so the click below is the first thing it gets
        // from the user.
        panel->orderFrontRegardless();
        QVERIFY(exposed(panel.get()));
        QQuickItem* button = test::findControl(panel.get(), "Press me");
        QVERIFY(button);
        QVERIFY(test::clickAt(test::centreOnScreen(button)));
        QQuickItem* content = panel->contentItem()->childItems().value(0);
        // A click spent on merely activating the window would leave this at 0 and run into the
        // timeout.
        QTRY_COMPARE_WITH_TIMEOUT(content->property("clicks").toInt(), 1, 10000);
        test::saveScreenshot(test::grabScreen(QRect(0, 0, 1280, 720)), "floating_panel_first_click");
        other.destroy(window);
    }

    // Raised in the order of their levels whatever order they came forward in; on every desktop
    // (openbox keeps that in _NET_WM_DESKTOP and drops the sticky state others use).
    void levelsAndDesktops() {
        auto picker = makePanel(FloatingPanel::PickerLevel, QRect(50, 50, 200, 200), false);
        auto overlay = makePanel(FloatingPanel::DrawingOverlayLevel, QRect(100, 100, 200, 200), false);
        auto bar = makePanel(FloatingPanel::ControlBarLevel, QRect(150, 150, 200, 200), false);
        for (FloatingPanel* panel : {picker.get(), overlay.get(), bar.get()}) {
            panel->orderFrontRegardless();
            QVERIFY(exposed(panel));
        }
        // Raised last, the overlay would be on top if the latest call decided. The levels must
        // give overlay, bar, picker from bottom to top instead.
        overlay->orderFrontRegardless();

        X x;
        const auto top = [&x](FloatingPanel* panel) { return x.topLevel(xcb_window_t(panel->winId())); };
        // The lambda is called on the spot, so each retry reads the stack and the frames again
        // while the window manager is still restacking.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QList<xcb_window_t> stack = x.stack();
                return stack.indexOf(top(overlay.get())) < stack.indexOf(top(bar.get())) &&
                       stack.indexOf(top(bar.get())) < stack.indexOf(top(picker.get()));
            }(),
            10000);

        // The properties are on our own window, not on the frame around it, so topLevel() is not
        // used here.
        const xcb_window_t window = xcb_window_t(bar->winId());
        // 0xFFFFFFFF is the value that stands for all desktops.
        QTRY_COMPARE_WITH_TIMEOUT(x.property(window, "_NET_WM_DESKTOP"), QList<quint32>{0xFFFFFFFF}, 10000);
        const QList<quint32> states = x.property(window, "_NET_WM_STATE");
        QVERIFY(states.contains(x.atom("_NET_WM_STATE_ABOVE")));
        QVERIFY(states.contains(x.atom("_NET_WM_STATE_SKIP_TASKBAR")));
    }

    // Pointer events pass through a panel that is transparent for input.
    void transparentForInput() {
        auto below = makePanel(FloatingPanel::ControlBarLevel, QRect(300, 300, 300, 200), false);
        below->orderFrontRegardless();
        QVERIFY(exposed(below.get()));
        QQuickItem* button = test::findControl(below.get(), "Press me");
        // Both panels are centred on (450, 400): 300 + 150 and 250 + 200 across, 300 + 100 and 250
        // + 150 down. The click therefore falls where the upper panel has a button of its own,
        // which would take it if the panel were not transparent.
        const QPoint at = test::centreOnScreen(button);

        auto over = makePanel(FloatingPanel::PickerLevel, QRect(250, 250, 400, 300), false);
        over->setTransparentForInput(true);
        over->orderFrontRegardless();
        QVERIFY(exposed(over.get()));
        QVERIFY(test::clickAt(at));
        QQuickItem* content = below->contentItem()->childItems().value(0);
        QTRY_COMPARE_WITH_TIMEOUT(content->property("clicks").toInt(), 1, 10000);
        QCOMPARE(over->contentItem()->childItems().value(0)->property("clicks").toInt(), 0);
    }
};

TAMSEL_APP_TEST_MAIN(TestFloatingPanel)

#include "tst_floating_panel.moc"
