// The `tamsel` application end to end, as a person uses it: the real executable on a desktop with
// a window manager, a tray host and a session bus of its own, PulseAudio and tamsel-server on
// loopback. Driven only from outside, with xdotool on the tray icon, its menu and the hot key;
// the clipboard read back with xclip; the result checked on the service.

#include "app_home.h"
#include "app_test.h"

#include "pulse_server.h"
#include "service_process.h"
#include "xvfb.h"

#include "storage/recording_store.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

using namespace tamsel;

namespace {

using test::output;

// WM_CLASS, instance and class, in lower case and separated by a space.
QString wmClass(xcb_connection_t* c, xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
    QString value;
    if (reply && xcb_get_property_value_length(reply) > 0)
        value = QString::fromLatin1(static_cast<const char*>(xcb_get_property_value(reply)),
                                    xcb_get_property_value_length(reply))
                    .replace(QChar(0), QChar(' '))
                    .toLower();
    std::free(reply);
    return value;
}

// The root-window rectangle of the viewable window of class "tamsel" that sits inside the tray
// host's window (the embedded tray icon), found by walking the window tree from `window`.
std::optional<QRect> findIcon(xcb_connection_t* c, xcb_window_t window, xcb_window_t root, bool inTray) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (!tree)
        return std::nullopt;
    std::optional<QRect> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        const xcb_window_t child = children[i];
        const QString cls = wmClass(c, child);
        auto* attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, child), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable)
            continue;
        if (inTray && cls.startsWith("tamsel")) {
            auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, child), nullptr);
            auto* at =
                xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, child, root, 0, 0), nullptr);
            if (geometry && at)
                found = QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
            std::free(geometry);
            std::free(at);
        } else {
            found = findIcon(c, child, root, inTray || cls.contains("trayer"));
        }
    }
    std::free(tree);
    return found;
}

std::optional<QRect> trayIcon() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::optional<QRect> icon;
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        icon = findIcon(c, root, root, false);
    }
    xcb_disconnect(c);
    return icon;
}

QString idOf(const QString& link) {
    return link.section(QLatin1Char('/'), -1);
}

} // namespace

class TestTrayEndToEnd : public QObject {
    Q_OBJECT

    test::AppHome m_home;
    test::PulseServer m_pulse;
    test::ServiceProcess m_service;
    QString m_token;
    std::unique_ptr<QProcess> m_app;

    RecordingStore store() const { return m_home.store(); }
    QString openedLinks() const { return m_home.openedLinks(); }

    // Starts `tamsel` with the test's account, folders and browser stand-in.
    std::unique_ptr<QProcess> launch(const QStringList& arguments = {}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_home.environment(m_service.origin(), m_token));
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(qEnvironmentVariable("TAMSEL_CLI_BIN"), arguments);
        return process;
    }

    // Opens the tray menu with a click on the icon and chooses its `index`th enabled item with the
    // keys, as a person may.
    bool chooseFromTray(int index) {
        std::optional<QRect> icon;
        if (!QTest::qWaitFor([&] { return (icon = trayIcon()).has_value(); }, 30000))
            return false;
        const auto shown = [] {
            return output("xdotool", {"search", "--onlyvisible", "--classname", "tamsel"}).split('\n');
        };
        const QStringList before = shown();
        // xdotool's synchronous move waits for a motion, which never comes when the pointer is
        // there already: come from elsewhere.
        test::xdotool({"mousemove", "640", "360"});
        if (!test::clickAt(icon->center()))
            return false;
        // The menu is a new window of the application's.
        if (!QTest::qWaitFor(
                [&] {
                    const QStringList now = shown();
                    return std::any_of(now.begin(), now.end(),
                                       [&](const QString& w) { return !before.contains(w); });
                },
                15000))
            return false;
        QTest::qWait(300);
        for (int i = 0; i <= index; ++i)
            test::pressKey("Down");
        return test::pressKey("Return");
    }

    QString waitForRecordingFolder() { return m_home.waitForRecordingFolder(); }

    bool finishedOnService(const QString& link, int ms = 60000) {
        return QTest::qWaitFor(
            [&] { return m_service.recording(idOf(link), m_token).json()["state"].toString() == "finished"; },
            ms);
    }

    bool mainWindowVisible() {
        return !output("xdotool", {"search", "--onlyvisible", "--name", "^Tamsel$"}).isEmpty();
    }

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        if (const QString missing = test::AppHome::missing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        if (!m_pulse.start())
            QSKIP("pulseaudio is not available");
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
        QVERIFY(m_home.prepare());
    }

    void init() {
        m_app = launch();
        QVERIFY(m_app->waitForStarted());
        QVERIFY(QTest::qWaitFor([this] { return mainWindowVisible(); }, 30000));
    }

    void cleanup() {
        if (m_app)
            QVERIFY(test::AppHome::terminate(*m_app));
        m_app.reset();
        for (const auto& pending : store().pending())
            store().remove(pending.folder);
    }

    // Record the display from the tray for 5 s, stop from the tray: the link is on the clipboard
    // while the upload still runs, then the recording is finished on the service and opened.
    void recordFromTheTray() {
        QVERIFY(chooseFromTray(0)); // "Record screen  Ctrl+Alt+Shift+R"
        const QString folder = waitForRecordingFolder();
        QVERIFY(!folder.isEmpty());
        const QString link = store().load(folder)->url;
        QTest::qWait(5000);

        // The completion is refused twice: the upload is still under way when the link is read.
        QVERIFY(m_service.fault(QJsonObject{
            {"method", "POST"}, {"path", "/api/recordings/*/complete"}, {"status", 503}, {"times", 2}}));
        QVERIFY(chooseFromTray(0)); // "Stop and copy link  Ctrl+Alt+Shift+R"
        QString copied;
        QVERIFY(QTest::qWaitFor(
            [&] {
                return (copied = output("xclip", {"-o", "-selection", "clipboard"}).trimmed()) == link;
            },
            10000));
        QVERIFY(m_service.recording(idOf(link), m_token).json()["state"].toString() != "finished");
        qInfo("link on the clipboard: %s", qPrintable(copied));

        QVERIFY(finishedOnService(link));
        const double duration = m_service.recording(idOf(link), m_token).json()["duration"].toDouble();
        QVERIFY2(duration > 4.5 && duration < 10, qPrintable(QString::number(duration)));
        QTRY_VERIFY_WITH_TIMEOUT(openedLinks().contains(link), 20000);
        QTRY_VERIFY(store().pending().isEmpty());
    }

    // Ctrl+Alt+Shift+R starts a recording of the main display and stops it.
    void recordWithTheHotKey() {
        QVERIFY(test::pressKey("ctrl+alt+shift+r"));
        const QString folder = waitForRecordingFolder();
        QVERIFY(!folder.isEmpty());
        const QString link = store().load(folder)->url;
        QTest::qWait(2000);
        QVERIFY(test::pressKey("ctrl+alt+shift+r"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return output("xclip", {"-o", "-selection", "clipboard"}).trimmed() == link;
            },
            10000));
        QVERIFY(finishedOnService(link));
    }

    // Quit during a recording (the session ends): the recording is kept, and the next launch
    // uploads it by itself.
    void quitDuringARecordingThenLaunchAgain() {
        QVERIFY(test::pressKey("ctrl+alt+shift+r"));
        const QString folder = waitForRecordingFolder();
        QVERIFY(!folder.isEmpty());
        const QString link = store().load(folder)->url;
        QTest::qWait(3000);
        QVERIFY(test::AppHome::terminate(*m_app));
        QCOMPARE(m_app->exitCode(), 0);
        QVERIFY(store().load(folder).has_value());
        QVERIFY(store().load(folder)->captured);
        QVERIFY(m_service.recording(idOf(link), m_token).json()["state"].toString() != "finished");

        m_app = launch();
        QVERIFY(finishedOnService(link));
        QTRY_VERIFY_WITH_TIMEOUT(store().pending().isEmpty(), 20000);
    }

    // A second launch brings the running instance's window forward and ends at once.
    void secondLaunchRaisesTheFirst() {
        const QString id =
            output("xdotool", {"search", "--onlyvisible", "--name", "^Tamsel$"}).split('\n').value(0);
        QVERIFY(!id.isEmpty());
        QVERIFY(test::xdotool({"windowactivate", "--sync", id}));
        QVERIFY(test::pressKey("ctrl+w"));
        QVERIFY(QTest::qWaitFor([this] { return !mainWindowVisible(); }, 10000));

        QElapsedTimer timer;
        timer.start();
        auto second = launch();
        QVERIFY(second->waitForFinished(30000));
        QCOMPARE(second->exitCode(), 0);
        qInfo("the second launch handed over and ended in %lld ms", timer.elapsed());
        QVERIFY(QTest::qWaitFor([this] { return mainWindowVisible(); }, 10000));
        QVERIFY(m_app->state() == QProcess::Running);
        QTest::qWait(500);
        test::saveScreenshot(test::grabScreen(QRect(0, 0, 1280, 720)), "second_launch_raised");
    }
};

TAMSEL_APP_TEST_MAIN(TestTrayEndToEnd, .trayHost = true)

#include "tst_tray_e2e.moc"
