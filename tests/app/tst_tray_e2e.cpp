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
#include <QMap>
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

// The rectangle of the first shown window whose title matches `name`, or an empty one.
QRect shownWindow(const QString& name) {
    const QString id = output("xdotool", {"search", "--onlyvisible", "--name", name}).trimmed();
    if (id.isEmpty())
        return {};
    const QString shape = output("xdotool", {"getwindowgeometry", "--shell", id.section('\n', 0, 0)});
    QMap<QString, int> values;
    for (const QString& line : shape.split('\n'))
        values[line.section('=', 0, 0)] = line.section('=', 1).toInt();
    return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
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
    // keys, as a person may: counted from the top with Down, from the bottom with Up.
    bool chooseFromTray(int index, const QString& key = QStringLiteral("Down")) {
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
            test::pressKey(key);
        return test::pressKey("Return");
    }

    QString waitForRecordingFolder() { return m_home.waitForRecordingFolder(); }

    bool finishedOnService(const QString& link, int ms = 60000) {
        return QTest::qWaitFor(
            [&] { return m_service.recording(idOf(link), m_token).json()["state"].toString() == "finished"; },
            ms);
    }

    // Waits for `link` on the clipboard.
    bool linkCopied(const QString& link) {
        return QTest::qWaitFor(
            [&] {
                return output("xclip", {"-o", "-selection", "clipboard"}).trimmed() == link;
            },
            10000);
    }

    // A display recording from the hot key, then the pen on with Alt+Shift+D: the recording's
    // link, and the bar with its drawing row.
    bool recordWithThePen(QString& link, QRect& bar) {
        if (!test::pressKey("ctrl+alt+shift+r"))
            return false;
        const QString folder = waitForRecordingFolder();
        if (folder.isEmpty())
            return false;
        link = store().load(folder)->url;
        const auto findBar = [&] { return !(bar = shownWindow("^Recording controls$")).isEmpty(); };
        if (!QTest::qWaitFor(findBar, 20000))
            return false;
        const int oneRow = bar.height();
        if (!test::pressKey("alt+shift+d") ||
            !QTest::qWaitFor([&] { return findBar() && bar.height() > oneRow; }, 10000))
            return false;
        QTest::qWait(300);
        return true;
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

    // The application waiting in the tray, its window shown and closed, holds none of the media
    // libraries a recording needs, nor the camera effects' module and OpenCV: they are opened when
    // first used (the other cases record).
    void waitingLoadsNoMediaLibraries() {
        QVERIFY(test::pressKey("ctrl+w"));
        QTRY_VERIFY_WITH_TIMEOUT(!mainWindowVisible(), 10000);
        QTest::qWait(1000);
        QFile maps(QString("/proc/%1/maps").arg(m_app->processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QString mapped = QString::fromUtf8(maps.readAll());
        QVERIFY(mapped.contains(QLatin1String("/libTamselKit.so")));
        for (const char* library :
             {"/libavcodec.so", "/libavformat.so", "/libavutil.so", "/libswscale.so", "/libswresample.so",
              "/libx264.so", "/libopencv_", "/tamsel-camera-effect.so"})
            QVERIFY2(!mapped.contains(QLatin1String(library)), library);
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
        QVERIFY(linkCopied(link));
        QVERIFY(finishedOnService(link));
    }

    // The pen as a person uses it on both desktops: a display recording from the hot key, the pen
    // on with Alt+Shift+D, the bar's blue swatch, a line, Clear, then Stop on the bar: the link on
    // the clipboard, the upload finished and opened, and the movie shows the blue line before the
    // clear and never a dot where the bar was clicked.
    void drawingWithThePenAndStoppingFromTheBar_data() { test::desktopRows(); }

    void drawingWithThePenAndStoppingFromTheBar() {
        QFETCH(bool, composited);
        QVERIFY(test::useDesktop(composited));
        QString link;
        QRect bar;
        QVERIFY(recordWithThePen(link, bar));

        // The chips found on the screen by their colours, as an eye finds them.
        const QImage seen = test::grabScreen(bar);
        const auto centreOf = [&](QRgb colour, int rowTop, int rowBottom) {
            QRect found;
            for (int y = rowTop; y < rowBottom; ++y)
                for (int x = 0; x < seen.width(); ++x)
                    if (std::abs(qRed(seen.pixel(x, y)) - qRed(colour)) < 12 &&
                        std::abs(qGreen(seen.pixel(x, y)) - qGreen(colour)) < 12 &&
                        std::abs(qBlue(seen.pixel(x, y)) - qBlue(colour)) < 12)
                        found |= QRect(x, y, 1, 1);
            return found.isEmpty() ? QPoint() : found.center() + bar.topLeft();
        };
        const QPoint blue = centreOf(0x3B82F6, 0, bar.height() / 2);
        // Stop: the red chip at the right end of the bar's second row (the red dot is at its left).
        QPoint stop = centreOf(0xD92B14, bar.height() / 2, bar.height());
        {
            QRect found;
            for (int y = bar.height() / 2; y < bar.height(); ++y)
                for (int x = seen.width() / 2; x < seen.width(); ++x)
                    if (std::abs(qRed(seen.pixel(x, y)) - 0xD9) < 12 &&
                        std::abs(qGreen(seen.pixel(x, y)) - 0x2B) < 12 &&
                        std::abs(qBlue(seen.pixel(x, y)) - 0x14) < 12)
                        found |= QRect(x, y, 1, 1);
            stop = found.isEmpty() ? QPoint() : found.center() + bar.topLeft();
        }
        QVERIFY2(!blue.isNull() && !stop.isNull(), "the blue swatch or Stop is not on the screen");
        // Clear is the last chip of the drawing row: its right edge is the row's last lit pixel.
        int clearRight = 0;
        for (int x = 0; x < seen.width(); ++x)
            if (qGray(seen.pixel(x, blue.y() - bar.y())) > 20)
                clearRight = x;
        const QPoint clear(bar.x() + clearRight - 20, blue.y());

        QVERIFY(test::clickAt(blue));
        QTest::qWait(300);
        test::saveScreenshot(test::grabScreen(bar.adjusted(-10, -10, 10, 10)),
                             "pen_blue_chosen_" + test::desktopName());
        QVERIFY(test::xdotool({"mousemove", "--sync", "300", "300"}) && test::xdotool({"mousedown", "1"}));
        for (int x = 340; x <= 700; x += 40) {
            QVERIFY(test::xdotool({"mousemove", "--sync", QString::number(x), "300"}));
            QTest::qWait(20);
        }
        QVERIFY(test::xdotool({"mouseup", "1"}));
        QTest::qWait(1500);
        test::saveScreenshot(test::grabScreen(QRect(0, 0, 1280, 720)),
                             "pen_line_before_clear_" + test::desktopName());
        QVERIFY(test::clickAt(clear));
        QTest::qWait(1000);
        QVERIFY(test::clickAt(stop));
        QVERIFY(linkCopied(link));
        QVERIFY(finishedOnService(link));
        QTRY_VERIFY_WITH_TIMEOUT(openedLinks().contains(link), 20000);

        // The movie, five pictures a second.
        QTemporaryDir dir;
        const QString movie = dir.filePath("movie.mp4");
        QFile file(movie);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(m_service.movie(idOf(link)).body);
        file.close();
        QProcess decode;
        decode.start("ffmpeg", {"-v", "error", "-i", movie, "-vf", "fps=5,scale=1280:720", "-f", "rawvideo",
                                "-pix_fmt", "rgb24", "-"});
        QVERIFY(decode.waitForFinished(60000));
        const QByteArray frames = decode.readAllStandardOutput();
        const qsizetype size = 1280 * 720 * 3;
        QVERIFY(frames.size() >= size);
        const auto pixel = [&](qsizetype frame, QPoint at) {
            const auto* p = reinterpret_cast<const uchar*>(frames.constData()) + frame * size +
                            (at.y() * 1280 + at.x()) * 3;
            return qRgb(p[0], p[1], p[2]);
        };
        const auto isBlue = [](QRgb c) { return qBlue(c) > 180 && qRed(c) < 110; };
        const auto isRed = [](QRgb c) { return qRed(c) > 190 && qGreen(c) < 110 && qBlue(c) < 110; };
        const auto isPen = [&](QRgb c) { return isBlue(c) || isRed(c); };
        int withLine = 0;
        for (qsizetype f = 0; f < frames.size() / size; ++f) {
            withLine += isPen(pixel(f, QPoint(500, 300))) && isPen(pixel(f, QPoint(600, 300)));
            // A dot left by a click on the bar would be the pen's colour of the moment: red on the
            // blue swatch, blue on Clear and on the red Stop.
            for (const auto& [at, dot] : {std::pair{blue, false}, {clear, true}, {stop, true}})
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const QRgb c = pixel(f, at + QPoint(dx, dy));
                        QVERIFY2(!(dot ? isBlue(c) : isRed(c)),
                                 qPrintable(QStringLiteral("a dot at %1,%2 in picture %3")
                                                .arg(at.x())
                                                .arg(at.y())
                                                .arg(f)));
                    }
        }
        QVERIFY2(withLine >= 3, qPrintable(QStringLiteral("the line in %1 pictures").arg(withLine)));
        QVERIFY2(!isPen(pixel(frames.size() / size - 1, QPoint(500, 300))), "the line outlived Clear");
    }

    // The notes opened before a display recording starts stay above the drawings on both desktops:
    // with the pen on, a click on their text leaves no dot, and a line drawn across them shows
    // only beside them.
    void theNotesOpenedBeforeARecordingStayAboveThePen_data() { test::desktopRows(); }

    void theNotesOpenedBeforeARecordingStayAboveThePen() {
        QFETCH(bool, composited);
        QVERIFY(test::useDesktop(composited));
        QVERIFY(chooseFromTray(3, QStringLiteral("Up"))); // "Speaker notes", above the library
        QRect notes;
        QVERIFY(QTest::qWaitFor([&] { return !(notes = shownWindow("^Speaker notes")).isEmpty(); }, 20000));
        QTest::qWait(500);

        QString link;
        QRect bar;
        QVERIFY(recordWithThePen(link, bar));

        // The blue swatch on the bar first: the bar comes forward, and the notes must stay above
        // the drawings all the same.
        {
            const QImage barSeen = test::grabScreen(bar);
            QRect found;
            for (int yy = 0; yy < barSeen.height() / 2; ++yy)
                for (int x = 0; x < barSeen.width(); ++x) {
                    const QRgb c = barSeen.pixel(x, yy);
                    if (std::abs(qRed(c) - 0x3B) < 12 && std::abs(qGreen(c) - 0x82) < 12 &&
                        std::abs(qBlue(c) - 0xF6) < 12)
                        found |= QRect(x, yy, 1, 1);
                }
            QVERIFY2(!found.isEmpty(), "the blue swatch is not on the screen");
            QVERIFY(test::clickAt(found.center() + bar.topLeft()));
            QTest::qWait(300);
        }
        // A click on the notes' empty text, then a line from left of the notes across them.
        const QPoint click = notes.center() + QPoint(0, notes.height() / 4);
        QVERIFY(test::clickAt(click));
        QTest::qWait(300);
        const int y = notes.center().y();
        const int from = notes.left() - 240;
        QVERIFY(test::xdotool({"mousemove", "--sync", QString::number(from), QString::number(y)}) &&
                test::xdotool({"mousedown", "1"}));
        for (int x = from + 40; x < notes.right() - 20; x += 40) {
            QVERIFY(test::xdotool({"mousemove", "--sync", QString::number(x), QString::number(y)}));
            QTest::qWait(20);
        }
        QVERIFY(test::xdotool({"mouseup", "1"}));
        QTest::qWait(1000);
        const QImage seen = test::grabScreen(QRect(0, 0, 1280, 720));
        test::saveScreenshot(seen, "pen_across_the_notes_" + test::desktopName());

        const auto isPen = [](QRgb c) {
            return (qRed(c) > 190 && qGreen(c) < 110 && qBlue(c) < 110) || (qBlue(c) > 180 && qRed(c) < 110);
        };
        QVERIFY2(isPen(seen.pixel(from + 100, y)), "the line is not beside the notes");
        int painted = 0;
        for (int yy = notes.top() + 2; yy < notes.bottom() - 2; ++yy)
            for (int x = notes.left() + 2; x < notes.right() - 2; ++x)
                painted += isPen(seen.pixel(x, yy));
        QVERIFY2(painted == 0, qPrintable(QStringLiteral("%1 pixels of the pen on the notes").arg(painted)));

        QVERIFY(test::pressKey("ctrl+alt+shift+r"));
        QVERIFY(linkCopied(link));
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
