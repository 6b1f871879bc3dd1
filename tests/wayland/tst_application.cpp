// The tray application on a Wayland desktop, as a person meets it: headless sway with XWayland
// and swaybar's tray, the desktop portal, a native Wayland application (the "target", which
// reports the clicks it gets), tamsel-server on loopback. Driven only from outside: the virtual
// pointer on sway's seat, the Wayland clipboard read with wl-paste, the output seen with grim.

#include "app_home.h"
#include "command_run.h"
#include "service_process.h"
#include "wayland_world.h"

#include "storage/recording_store.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace tamsel;
using tamsel::test::WaylandWorld;

namespace {

constexpr QRgb red = 0xff0000;    // the output's background
constexpr QRgb target = 0x2060e0; // the native application's window
constexpr QRect targetFrame(560, 480, 800, 600);

bool near(QRgb a, QRgb b, int tolerance = 28) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

QString saveScreenshot(const QImage& image, const QString& name) {
    const QString dir = qEnvironmentVariable("TAMSEL_BINARY_DIR", QDir::tempPath()) + "/screenshots";
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    image.save(path);
    return path;
}

} // namespace

class TestWaylandApplication : public QObject {
    Q_OBJECT

    WaylandWorld m_world;
    test::ServiceProcess m_service;
    test::AppHome m_home;
    QString m_token;
    QProcess* m_app = nullptr;
    QProcess* m_target = nullptr;
    QProcessEnvironment m_environment; // the application's

    // `tamsel toggle` from outside, as a desktop shortcut runs it; its exit code.
    int toggle() {
        QProcess command;
        command.setProcessEnvironment(m_environment);
        command.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {"toggle"});
        return command.waitForFinished(30'000) && command.exitStatus() == QProcess::NormalExit
                   ? command.exitCode()
                   : -1;
    }

    QString waitForRecording() { return m_home.waitForRecordingFolder(30'000); }

    bool finishedOnService(const QString& link) {
        return QTest::qWaitFor(
            [&] {
                return m_service.recording(link.section('/', -1), m_token).json()["state"].toString() ==
                       "finished";
            },
            60'000);
    }

    RecordingStore store() const { return m_home.store(); }

    // The output as it is now.
    QImage screen(const QString& name) {
        const QString path = m_world.screenshot(name);
        return path.isEmpty() ? QImage() : QImage(path).convertToFormat(QImage::Format_RGB32);
    }

    // Runs an X11 tool against XWayland; its standard output.
    QString x11(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(m_world.environment());
        process.start(program, arguments);
        process.waitForFinished(10'000);
        return QString::fromUtf8(process.readAllStandardOutput());
    }

    // The frame of our X11 window titled exactly `title` on the output, once it is shown.
    QRect frameOf(const QString& title) {
        const QString id = x11("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"})
                               .split('\n', Qt::SkipEmptyParts)
                               .value(0);
        if (id.isEmpty())
            return {};
        const QString shell = x11("xdotool", {"getwindowgeometry", "--shell", id});
        const auto value = [&](const char* key) {
            return QRegularExpression(QString("%1=(\\d+)").arg(key)).match(shell).captured(1).toInt();
        };
        return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
    }

    QString clipboard() {
        QProcess paste;
        paste.setProcessEnvironment(m_world.environment());
        paste.start("wl-paste", {"--no-newline"});
        paste.waitForFinished(10'000);
        return QString::fromUtf8(paste.readAllStandardOutput());
    }

    // The centres of the bar's chips, left to right, found in a picture of the output: runs of
    // the chips' lighter fill along a row above their labels.
    QList<QPoint> chips(const QImage& shot, const QRect& bar) {
        QList<QPoint> found;
        const int y = bar.bottom() - 31; // the row of commands, below the pen's row when it shows
        const QRgb background = shot.pixel(bar.x() + 3, y);
        int start = -1;
        for (int x = bar.x() + 3; x < bar.right() - 2; ++x) {
            const bool chip = !near(shot.pixel(x, y), background, 10);
            if (chip && start < 0)
                start = x;
            if (!chip && start >= 0) {
                if (x - start >= 20)
                    found.append(QPoint((start + x) / 2, bar.bottom() - 21));
                start = -1;
            }
        }
        return found;
    }

    // The frame of the native window whose title starts with `title`, as sway has it.
    QRect nativeFrame(const QString& title) {
        QRect found;
        std::function<void(const QJsonObject&)> walk = [&](const QJsonObject& node) {
            if (node["name"].toString().startsWith(title)) {
                const QJsonObject r = node["rect"].toObject();
                found = QRect(r["x"].toInt(), r["y"].toInt(), r["width"].toInt(), r["height"].toInt());
            }
            for (const char* children : {"nodes", "floating_nodes"})
                for (const QJsonValue child : node[children].toArray())
                    walk(child.toObject());
        };
        walk(QJsonDocument::fromJson(m_world.tree()).object());
        return found;
    }

    // The presses the target reported so far.
    int targetPresses() const { return int(m_world.log("tamsel-test-target", 100'000).count("press ")); }

private slots:
    void initTestCase() {
        if (const QStringList missing = WaylandWorld::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable("no Wayland test world here: " + missing.join(", ") + " missing"));
        for (const char* tool : {"wl-paste", "xdotool", "Xwayland", "swaybar"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QSKIP(qPrintable(QString("%1 is not installed (scripts/setup installs it)").arg(tool)));
        if (test::ServiceProcess::executable().isEmpty())
            QSKIP("tamsel-server was not built");
        if (qEnvironmentVariableIsEmpty("TAMSEL_CLI_BIN") ||
            qEnvironmentVariableIsEmpty("TAMSEL_TEST_TARGET"))
            QSKIP("the tamsel executable or the target application was not built");
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
        WaylandWorld::Options options;
        options.xwayland = true;
        options.tray = true;
        if (!m_world.start(options))
            QSKIP(qPrintable("the Wayland test world did not start: " + m_world.failure()));

        // The native application, floating over the lower middle of the output.
        m_target = m_world.launch(qEnvironmentVariable("TAMSEL_TEST_TARGET"), {});
        QVERIFY(m_target);
        QVERIFY(QTest::qWaitFor([&] { return m_world.tree().contains("\"app_id\": \"tamsel-test-target\""); },
                                20'000));
        QVERIFY(m_world.sway(QString("[app_id=\"tamsel-test-target\"] move absolute position %1 %2")
                                 .arg(targetFrame.x())
                                 .arg(targetFrame.y())));

        // The application, signed in, recording no sound, with a stand-in browser.
        QVERIFY(QDir().mkpath(m_home.path() + "/config/Tamsel"));
        QFile settings(m_home.path() + "/config/Tamsel/Tamsel.conf");
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[General]\nmicrophone=false\nsystemAudio=false\n");
        settings.close();
        QVERIFY(m_home.prepare());
        QProcessEnvironment environment = m_home.environment(m_service.origin(), m_token);
        const QProcessEnvironment world = m_world.environment();
        for (const QString& name : world.keys())
            if (name.startsWith("XDG_") && name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME")
                environment.insert(name, world.value(name));
        for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SWAYSOCK"})
            environment.insert(name, world.value(name));
        environment.remove("QT_QPA_PLATFORM"); // the application chooses
        environment.remove("TAMSEL_CAPTURE_BACKEND");
        m_environment = environment;
        m_app = m_world.launch(qEnvironmentVariable("TAMSEL_CLI_BIN"), {}, environment);
        QVERIFY(m_app);
    }

    // The tray item registers with swaybar's watcher and the main window shows, as an X11 window
    // the compositor floats; closed, a left click on the tray icon brings it back.
    void startsInTheTray() {
        QDBusConnection bus = QDBusConnection::connectToBus(m_world.busAddress(), "test-tray");
        QDBusInterface watcher("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                               "org.kde.StatusNotifierWatcher", bus);
        QVERIFY(QTest::qWaitFor(
            [&] { return !watcher.property("RegisteredStatusNotifierItems").toStringList().isEmpty(); },
            30'000));
        QVERIFY(QTest::qWaitFor([&] { return !frameOf("Tamsel").isEmpty(); }, 30'000));
        QTest::qWait(500);
        saveScreenshot(screen("main"), "wayland_main_window");

        QVERIFY(m_world.sway("[title=\"^Tamsel$\"] kill")); // the window's close button
        QVERIFY(QTest::qWaitFor([&] { return frameOf("Tamsel").isEmpty(); }, 10'000));
        // The icon sits at the right end of the bar along the output's bottom edge.
        QVERIFY(m_world.click(1904, 1066));
        QVERIFY(QTest::qWaitFor([&] { return !frameOf("Tamsel").isEmpty(); }, 10'000));
    }

    // A display recording from the main window: the control bar at the bottom centre above the
    // native window, the native window's clicks passing through while the pen is off and taken by
    // the pen while it is on, Stop on the bar, the link on the Wayland clipboard while the native
    // window has the focus, and the movie of the output.
    void recordsWithTheToolsOverANativeWindow() {
        const QRect window = frameOf("Tamsel");
        QVERIFY(!window.isEmpty());
        QVERIFY(m_world.click(window.x() + 529,
                              window.y() + 130)); // "Record screen", in the window of fixed size
        const QString folder = waitForRecording();
        QVERIFY(!folder.isEmpty());
        const QString link = store().load(folder)->url;

        QRect bar;
        QVERIFY(QTest::qWaitFor([&] { return !(bar = frameOf("Recording controls")).isEmpty(); }, 10'000));
        QTest::qWait(500);
        QImage shot = screen("bar");
        saveScreenshot(shot, "wayland_control_bar");
        QVERIFY2(std::abs(bar.center().x() - 960) <= 1 && bar.bottom() + 1 == 1080 - 24,
                 qPrintable(QString("the bar is at %1,%2 %3x%4")
                                .arg(bar.x())
                                .arg(bar.y())
                                .arg(bar.width())
                                .arg(bar.height())));
        QVERIFY(targetFrame.contains(bar));
        QVERIFY2(!near(shot.pixel(bar.x() + 4, bar.y() + 4), target), "the native window covers the bar");
        const QList<QPoint> commands = chips(shot, bar); // Draw, Notes, Pause, Restart, Discard, Stop
        QCOMPARE(commands.size(), 6);

        // The pen off: a click on the native window reaches it.
        int presses = targetPresses();
        QVERIFY(m_world.click(700, 600));
        QTRY_COMPARE(targetPresses(), presses + 1);

        // The pen on: a drag over the native window draws, and the window gets nothing.
        QVERIFY(m_world.click(commands[0].x(), commands[0].y()));
        QTest::qWait(500);
        presses = targetPresses();
        QVERIFY(m_world.pointerMove(650, 580));
        QVERIFY(m_world.pointerMove(700, 600));
        QVERIFY(m_world.pointerPress());
        for (int i = 1; i <= 10; ++i)
            QVERIFY(m_world.pointerMove(700 + 30 * i, 600 + 10 * i));
        QVERIFY(m_world.pointerRelease());
        QTest::qWait(300);
        shot = screen("drawing");
        saveScreenshot(shot, "wayland_drawing");
        QVERIFY2(!near(shot.pixel(850, 650), target, 60), "no line where the pen went");
        QVERIFY(near(shot.pixel(850, 680), target));
        QCOMPARE(targetPresses(), presses);

        // The pen off again from the bar (grown by the pen's row), and the clicks pass once more.
        QVERIFY(QTest::qWaitFor([&] { return frameOf("Recording controls").height() > bar.height(); }, 5000));
        const QRect penBar = frameOf("Recording controls");
        const QList<QPoint> penCommands = chips(screen("pen bar"), penBar);
        QCOMPARE(penCommands.size(), 6);
        QVERIFY(m_world.click(penCommands[0].x(), penCommands[0].y()));
        QVERIFY(
            QTest::qWaitFor([&] { return frameOf("Recording controls").height() == bar.height(); }, 5000));
        presses = targetPresses();
        QVERIFY(m_world.click(700, 640));
        QTRY_COMPARE(targetPresses(), presses + 1);

        // The speaker notes, opened from the bar.
        QVERIFY(m_world.click(commands[1].x(), commands[1].y()));
        // Near the top-right corner, where sway put it when asked (it centres every window it maps).
        QVERIFY(QTest::qWaitFor([&] { return frameOf("Speaker notes .*").topRight().x() > 1500; }, 10'000));
        const QRect notes = frameOf("Speaker notes .*");
        QVERIFY2(notes.right() < 1920 - 24 && notes.y() < 80,
                 qPrintable(QString("the notes at %1,%2").arg(notes.x()).arg(notes.y())));
        QTest::qWait(300);
        saveScreenshot(screen("notes"), "wayland_speaker_notes");
        QVERIFY(m_world.click(commands[1].x(), commands[1].y()));
        QVERIFY(QTest::qWaitFor([&] { return frameOf("Speaker notes .*").isEmpty(); }, 10'000));

        // Stop, while the native window has the focus.
        QVERIFY(m_world.click(700, 600));
        QVERIFY(m_world.click(commands[5].x(), commands[5].y()));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(), link, 10'000);
        QVERIFY(finishedOnService(link));

        // The movie shows the output's red where nothing of ours or the native window's lies.
        const auto answer = m_service.movie(link.section('/', -1));
        QCOMPARE(answer.status, 200);
        const QString movie = m_home.path() + "/movie.mp4";
        QFile file(movie);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(answer.body);
        file.close();
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-v", "error", "-i", movie, "-frames:v", "1", "-vf",
                                "crop=8:8:100:100,scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
        QVERIFY(ffmpeg.waitForFinished(60'000));
        const QByteArray pixel = ffmpeg.readAllStandardOutput();
        QCOMPARE(pixel.size(), 3);
        QVERIFY(near(qRgb(uchar(pixel[0]), uchar(pixel[1]), uchar(pixel[2])), red));
    }

    // `tamsel toggle`, the command a desktop shortcut runs where no portal binds one, starts a
    // recording of the running application and stops it; the link reaches the Wayland clipboard.
    void toggleFromOutside() {
        QTRY_VERIFY_WITH_TIMEOUT(store().pending().isEmpty(), 30'000); // the last upload is done
        QCOMPARE(toggle(), 0);
        const QString folder = waitForRecording();
        QVERIFY(!folder.isEmpty());
        const QString link = store().load(folder)->url;
        QVERIFY(QTest::qWaitFor([&] { return !frameOf("Recording controls").isEmpty(); }, 10'000));
        QTest::qWait(1000);
        QCOMPARE(toggle(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(), link, 10'000);
        QVERIFY(finishedOnService(link));
    }

    // Without XWayland the windows are native: a recording has the bar but no overlay (drawing is
    // off), and the link still reaches the clipboard though the bar never has the focus.
    void nativeWithoutXWayland() {
        QTRY_VERIFY_WITH_TIMEOUT(store().pending().isEmpty(), 30'000);
        QVERIFY(test::AppHome::terminate(*m_app));
        WaylandWorld::Options options;
        options.tray = true;
        if (!m_world.start(options))
            QSKIP(qPrintable("the Wayland test world did not start: " + m_world.failure()));
        const QProcessEnvironment world = m_world.environment();
        for (const char* name :
             {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SWAYSOCK"})
            m_environment.insert(name, world.value(name));
        m_environment.remove("DISPLAY");
        m_app = m_world.launch(qEnvironmentVariable("TAMSEL_CLI_BIN"), {}, m_environment);
        QVERIFY(m_app);
        QVERIFY(QTest::qWaitFor([&] { return m_world.tree().contains("\"name\": \"Tamsel\""); }, 30'000));

        QCOMPARE(toggle(), 0);
        const QString folder = waitForRecording();
        QVERIFY(!folder.isEmpty());
        const QString link = store().load(folder)->url;
        QVERIFY(QTest::qWaitFor([&] { return m_world.tree().contains("\"name\": \"Recording controls"); },
                                10'000));
        QVERIFY(!m_world.tree().contains("\"name\": \"Drawing"));
        // sway floats it at the bottom centre when asked, as no native window can place itself
        // (a few pixels taller: sway floats nothing under 50 pixels high).
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return std::abs(nativeFrame("Recording controls").bottom() + 1 - (1080 - 24)) <= 8; },
                5000),
            qPrintable(QString("the bar at %1,%2 %3x%4")
                           .arg(nativeFrame("Recording controls").x())
                           .arg(nativeFrame("Recording controls").y())
                           .arg(nativeFrame("Recording controls").width())
                           .arg(nativeFrame("Recording controls").height())));
        QVERIFY(std::abs(nativeFrame("Recording controls").center().x() - 960) <= 1);
        QTest::qWait(300);
        saveScreenshot(screen("native"), "wayland_native_bar");
        QCOMPARE(toggle(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(), link, 10'000);
        QVERIFY(finishedOnService(link));
    }
};

QTEST_GUILESS_MAIN(TestWaylandApplication)

#include "tst_application.moc"
