#pragma once

// What the application's window tests share: a main that starts a real desktop before the
// QApplication exists, and the ways a person meets windows (finding controls by their accessible
// names, clicking and typing with xdotool, screenshots of the X server's screen).

#include "desktop.h"
#include "keyring.h"
#include "xvfb.h"

#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

namespace tamsel::test {

// Why the desktop of this test could not be had; empty when it runs. initTestCase QSKIPs on it.
inline QString& desktopMissing() {
    static QString why;
    return why;
}

// The first visible item under `root` whose accessible name is `name`, or null.
inline QQuickItem* findControl(QQuickItem* root, const QString& name) {
    if (!root)
        return nullptr;
    if (root->isVisible()) {
        if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(root))
            if (iface->text(QAccessible::Name) == name)
                return root;
        for (QQuickItem* child : root->childItems())
            if (QQuickItem* found = findControl(child, name))
                return found;
    }
    return nullptr;
}

inline QQuickItem* findControl(QQuickWindow* window, const QString& name) {
    return window ? findControl(window->contentItem(), name) : nullptr;
}

// The accessible name of the first visible item under `root` whose name starts with `start`, as
// a screen reader finds it; empty when there is none.
inline QString accessibleNameStarting(QQuickItem* root, const QString& start) {
    if (!root || !root->isVisible())
        return {};
    if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(root))
        if (const QString name = iface->text(QAccessible::Name); name.startsWith(start))
            return name;
    for (QQuickItem* child : root->childItems())
        if (const QString name = accessibleNameStarting(child, start); !name.isEmpty())
            return name;
    return {};
}

// The centre of `item` in root-window coordinates.
inline QPoint centreOnScreen(const QQuickItem* item) {
    return item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Runs `program` and answers its standard output, or a null string when it fails.
inline QString output(const QString& program, const QStringList& arguments, int ms = 10000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(ms) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Runs xdotool with `arguments` and waits for it; true when it succeeded.
inline bool xdotool(const QStringList& arguments) {
    QProcess process;
    process.start("xdotool", arguments);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Moves the pointer to `at` (root coordinates) and clicks the left button, as a person would.
// (xdotool's --sync waits for a motion that never comes when the pointer is there already.)
inline bool clickAt(QPoint at) {
    if (QCursor::pos() != at &&
        !xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}))
        return false;
    return xdotool({"click", "1"});
}

inline bool pressKey(const QString& key) {
    return xdotool({"key", key});
}

// Asks the window manager to close our top-level `window`, as its close button does
// (_NET_CLOSE_WINDOW, sent as a pager would); true when the request went out.
inline bool closeByWindowManager(WId window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    static const char name[] = "_NET_CLOSE_WINDOW";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    if (atom) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = xcb_window_t(window);
        message.type = atom->atom;
        message.data.data32[0] = XCB_CURRENT_TIME;
        message.data.data32[1] = 2; // a pager's request
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        std::free(atom);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return atom != nullptr;
}

// The X server's screen in `area`, as anyone would see it.
inline QImage grabScreen(const QRect& area) {
    XClient client;
    if (!client.connected())
        return {};
    const std::vector<uint8_t> bytes = client.grabScreen(area);
    if (bytes.size() < size_t(area.width()) * area.height() * 4)
        return {};
    QImage image(area.size(), QImage::Format_RGB32);
    for (int y = 0; y < area.height(); ++y)
        std::memcpy(image.scanLine(y), bytes.data() + size_t(y) * area.width() * 4, size_t(area.width()) * 4);
    return image;
}

// Saves `image` as screenshots/<name>.png under the build folder; its path.
inline QString saveScreenshot(const QImage& image, const QString& name) {
    const QString dir = qEnvironmentVariable("TAMSEL_BINARY_DIR", QDir::tempPath()) + "/screenshots";
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    image.save(path);
    return path;
}

// The desktops a window test is run on where what a person sees can differ: openbox alone, and
// openbox with a compositing manager. A test's table starts with the column "composited" (a
// bool); desktopRows() adds one row of `name` per desktop, and the rest of each row comes from
// `fill` (given the row). The test calls useDesktop() with the row's value first.
template <typename Fill> void desktopRows(const QString& name, Fill&& fill) {
    for (const bool composited : {false, true})
        fill(QTest::newRow(qPrintable(name + (composited ? " (composited)" : " (openbox)"))) << composited);
}

// The table of a test that has no other columns: one row per desktop.
inline void desktopRows() {
    QTest::addColumn<bool>("composited");
    desktopRows(QStringLiteral("desktop"), [](QTestData&) {});
}

// Switches the running desktop's compositing manager on or off (nothing when it already is);
// true when the desktop is as asked.
inline bool useDesktop(bool composited) {
    Desktop* desktop = Desktop::current();
    if (!desktop || !desktop->setCompositor(composited))
        return false;
    QTest::qWait(100); // let Qt and our panels see the selection change
    return true;
}

// "openbox" or "composited", for screenshot names.
inline QString desktopName() {
    const Desktop* desktop = Desktop::current();
    return desktop && desktop->compositor() ? QStringLiteral("composited") : QStringLiteral("openbox");
}

// Starts `desktop` (and with `keyring`, the test's own session bus for it) before the QApplication
// exists, and has Qt use it with Qt Quick's software renderer; why it could not, in desktopMissing().
inline void startDesktop(Desktop& desktop, const DesktopOptions& options, Keyring* keyring = nullptr) {
    desktopMissing() = Desktop::missing(options);
    if (desktopMissing().isEmpty() && keyring)
        desktopMissing() = Keyring::missing();
    if (desktopMissing().isEmpty() && (!desktop.start(options) || (keyring && !keyring->startBus())))
        desktopMissing() = keyring ? QStringLiteral("the test desktop or its bus did not start")
                                   : QStringLiteral("the test desktop did not start");
    qputenv("QT_QPA_PLATFORM", desktopMissing().isEmpty() ? "xcb" : "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
}

} // namespace tamsel::test

// The test's main: starts the desktop (a private session bus, the X server, openbox, and picom or
// trayer as asked), then the QApplication on it with Qt Quick's software renderer, then the tests.
#define TAMSEL_APP_TEST_MAIN(TestObject, ...)                                                                \
    int main(int argc, char** argv) {                                                                        \
        tamsel::test::DesktopOptions options{__VA_ARGS__};                                                   \
        tamsel::test::Desktop desktop;                                                                       \
        tamsel::test::startDesktop(desktop, options);                                                        \
        QApplication app(argc, argv);                                                                        \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                             \
        TestObject test;                                                                                     \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
