// Global shortcuts on a real X server, pressed with xdotool as from any other program: every state
// of NumLock and CapsLock, silence when another client owns the shortcut, and the key given back.

#include "app_test.h"

#include "controller/hotkey.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <memory>

using namespace tamsel;

namespace {

// Another program on the display, which may want the same shortcut.
struct OtherClient {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~OtherClient() { xcb_disconnect(c); }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    // Grabs Alt+Shift+D; true when the server granted it.
    bool grabAltShiftD() {
        auto* error = xcb_request_check(
            c, xcb_grab_key_checked(c, 1, root(), XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT,
                                    test::keycodeOf(c, 'd'), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        free(error);
        return error == nullptr;
    }
};

} // namespace

class TestHotkey : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
    }

    void pressedFromAnywhere_data() {
        QTest::addColumn<QStringList>("locks");
        QTest::newRow("no lock") << QStringList{};
        QTest::newRow("NumLock") << QStringList{"Num_Lock"};
        QTest::newRow("CapsLock") << QStringList{"Caps_Lock"};
        QTest::newRow("both") << QStringList{"Num_Lock", "Caps_Lock"};
    }

    void pressedFromAnywhere() {
        QFETCH(QStringList, locks);
        int toggles = 0, pens = 0;
        Hotkey record(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_R, [&toggles] { ++toggles; });
        Hotkey pen(Qt::ALT | Qt::SHIFT | Qt::Key_D, [&pens] { ++pens; });
        QVERIFY(record.registered() && pen.registered());
        for (const QString& lock : locks)
            QVERIFY(test::pressKey(lock));
        QVERIFY(test::pressKey("ctrl+alt+shift+r"));
        QVERIFY(test::pressKey("alt+shift+d"));
        QVERIFY(test::pressKey("alt+shift+d"));
        // A plain D, and R without Ctrl, are not the shortcuts.
        QVERIFY(test::pressKey("d"));
        QVERIFY(test::pressKey("alt+shift+r"));
        QTRY_COMPARE_WITH_TIMEOUT(pens, 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(toggles, 1, 10000);
        for (const QString& lock : locks)
            QVERIFY(test::pressKey(lock));
        QTest::qWait(200);
        QCOMPARE(toggles, 1);
        QCOMPARE(pens, 2);
    }

    // Held down, the key repeats; the shortcut acts once.
    void aHeldShortcutActsOnce() {
        int pens = 0;
        Hotkey pen(Qt::ALT | Qt::SHIFT | Qt::Key_D, [&pens] { ++pens; });
        QVERIFY(test::xdotool({"keydown", "alt+shift+d"}));
        QVERIFY(test::xdotool({"keydown", "d"})); // a repeat: another press without a release
        QVERIFY(test::xdotool({"keyup", "d"}));
        QVERIFY(test::xdotool({"keyup", "alt+shift"}));
        QTRY_COMPARE_WITH_TIMEOUT(pens, 1, 10000);
        QTest::qWait(200);
        QCOMPARE(pens, 1);
    }

    // Someone else holds Alt+Shift+D: ours silently does nothing; once ours is gone, the key is free.
    void theShortcutIsSharedPolitely() {
        {
            OtherClient other;
            QVERIFY(other.grabAltShiftD());
            int pens = 0;
            Hotkey pen(Qt::ALT | Qt::SHIFT | Qt::Key_D, [&pens] { ++pens; });
            QVERIFY(!pen.registered());
            QVERIFY(test::pressKey("alt+shift+d"));
            QTest::qWait(300);
            QCOMPARE(pens, 0);
        }
        {
            auto pen = std::make_unique<Hotkey>(Qt::ALT | Qt::SHIFT | Qt::Key_D, [] {});
            QVERIFY(pen->registered());
            OtherClient other;
            QVERIFY(!other.grabAltShiftD());
            pen.reset();
            QTRY_VERIFY_WITH_TIMEOUT(other.grabAltShiftD(), 10000);
        }
    }
};

TAMSEL_APP_TEST_MAIN(TestHotkey, .monitors = {QSize(1280, 720)})

#include "tst_hotkey.moc"
