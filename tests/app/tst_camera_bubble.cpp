// The camera bubble on a real X server, as a person meets it: its settings, the error without a
// camera, its shapes and sizes (the window's mask as a screen grab shows it), effects changed in a
// hurry, the user's picture, double click and drag, and the bubble in a display recording's frame.
// There is no camera here: frames come from the stand-ins a camera cannot be replaced by
// elsewhere, synthetic frames and a movie played with QMediaPlayer (movie_camera.h).

#include "app_test.h"
#include "files.h"
#include "movie_camera.h"
#include "recorded_frames.h"

#include "camera/camera_bubble.h"
#include "panels/floating_panel.h"
#include "panels/screen_picker.h"

#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

using namespace tamsel;

namespace {

QString sourceDir() {
    return qEnvironmentVariable("TAMSEL_SOURCE_DIR");
}

QVideoFrame solidFrame(int width, int height, QRgb colour) {
    QVideoFrame frame(QVideoFrameFormat(QSize(width, height), QVideoFrameFormat::Format_BGRX8888));
    frame.map(QVideoFrame::WriteOnly);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<quint32*>(frame.bits(0) + y * frame.bytesPerLine(0));
        std::fill_n(row, width, quint32(colour));
    }
    frame.unmap();
    return frame;
}

// Frames made by the test: a thread sends one frame 30 times a second, from start() until the
// source is destroyed, as a camera's streaming thread would.
class SyntheticSource : public CameraFrameSource {
public:
    explicit SyntheticSource(QVideoFrame frame)
        : m_frame(std::move(frame)) {}
    ~SyntheticSource() override {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    Result<void> start() override {
        m_running = true;
        m_thread = std::thread([this] {
            while (m_running) {
                onFrame(m_frame);
                std::this_thread::sleep_for(std::chrono::milliseconds(33)); // the camera's pace
            }
        });
        return {};
    }
    bool use(const QString&) override { return false; }

private:
    QVideoFrame m_frame;
    std::atomic<bool> m_running = false;
    std::thread m_thread;
};

// A 1280 x 720 WebM movie (VP8, which GStreamer's good plugins decode) of the public-domain
// portrait in the middle of a grey room, made with ffmpeg. Empty when it cannot be made.
QString makeMovie(const QString& folder) {
    const QString portrait = sourceDir() + "/third_party/test-images/astronaut.png";
    if (!QFile::exists(portrait))
        return {};
    const QString path = folder + "/camera.webm";
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-loop", "1", "-i", portrait, "-vf",
                            "scale=720:720,pad=1280:720:280:0:color=0x777777,format=yuv420p", "-r", "30",
                            "-t", "2", "-c:v", "libvpx", "-b:v", "2M", "-an", path});
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0)
        return {};
    return path;
}

bool exposed(QWindow* window) {
    return QTest::qWaitFor([window] { return window->isExposed(); }, 10000);
}

bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

QString describe(QRgb c) {
    return QStringLiteral("#%1").arg(c & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

// The mean colour of `area` in `image`.
QRgb mean(const QImage& image, const QRect& area) {
    qint64 r = 0, g = 0, b = 0, n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb c = image.pixel(x, y);
            r += qRed(c), g += qGreen(c), b += qBlue(c), ++n;
        }
    return n ? qRgb(int(r / n), int(g / n), int(b / n)) : 0;
}

// The desktop behind the bubble: a plain wallpaper and another program's window.
constexpr QRgb desktopColour = qRgb(0x2E, 0x5E, 0x8C);

} // namespace

class TestCameraBubble : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    QString movie;
    std::unique_ptr<CameraBubble> bubble;
    std::unique_ptr<test::XClient> desktop; // the other programs on the screen

    // A bubble fed with `frame` at 30 fps.
    std::unique_ptr<CameraBubble> makeBubble(QVideoFrame frame) {
        auto b = std::make_unique<CameraBubble>();
        b->setSourceFactory(
            [frame](const std::optional<QString>&) { return std::make_unique<SyntheticSource>(frame); });
        return b;
    }

    static bool waitForPicture(CameraBubble& b, int pictures = 1) {
        int shown = 0;
        auto c = QObject::connect(&b, &CameraBubble::pictureShown, [&shown] { ++shown; });
        const bool ok = QTest::qWaitFor([&] { return shown >= pictures; }, 60000);
        QObject::disconnect(c);
        return ok;
    }

    // A display recording's frame of the whole screen with the bubble named, as the recorder makes
    // it (our other windows would be hidden), as an RGB picture.
    static QImage recordedFrame(quint32 bubbleWindow) {
        return test::recordFrames({bubbleWindow},
                                  [](const QList<QImage>& frames) { return !frames.isEmpty(); })
            .value(0);
    }

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        // Settings and the picture file in a home of the test's own.
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        QStandardPaths::setTestModeEnabled(false);
        movie = makeMovie(home.path());
        desktop = std::make_unique<test::XClient>();
        QVERIFY(desktop->connected());
        desktop->setStripedWallpaper(desktopColour & 0xFFFFFF, desktopColour & 0xFFFFFF, 64);
        test::WindowOptions options;
        options.title = "Notes";
        desktop->createWindow(QRect(120, 80, 700, 460), 0xF4EFE6, options);
    }

    void cleanup() {
        bubble.reset();
        QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel")).clear();
        QFile::remove(CameraBubble::picturePath());
    }

    // The settings as the bubble reads them when made: nothing saved gives a medium circle with
    // the default camera and no effect; values it does not know read as the defaults.
    void settingsAtStart_data() {
        QTest::addColumn<QVariantMap>("saved");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("shape");
        QTest::addColumn<QString>("camera");
        QTest::addColumn<int>("background");
        QTest::newRow("nothing saved") << QVariantMap{} << int(CircleSize::medium) << int(BubbleShape::circle)
                                       << QString() << int(CameraBackground::none);
        QTest::newRow("saved values") << QVariantMap{{"circleSize", "large"},
                                                     {"circleShape", "portrait"},
                                                     {"camera", "/dev/video2"},
                                                     {"cameraBackground", "forest"}}
                                      << int(CircleSize::large) << int(BubbleShape::portrait) << "/dev/video2"
                                      << int(CameraBackground::forest);
        QTest::newRow("unknown values")
            << QVariantMap{{"circleSize", "huge"}, {"circleShape", "star"}, {"cameraBackground", "sparkles"}}
            << int(CircleSize::medium) << int(BubbleShape::circle) << QString()
            << int(CameraBackground::none);
    }
    void settingsAtStart() {
        QFETCH(QVariantMap, saved);
        QFETCH(int, size);
        QFETCH(int, shape);
        QFETCH(QString, camera);
        QFETCH(int, background);
        {
            QSettings s(QStringLiteral("Tamsel"), QStringLiteral("Tamsel"));
            for (auto it = saved.begin(); it != saved.end(); ++it)
                s.setValue(it.key(), it.value());
        }
        CameraBubble b;
        QCOMPARE(int(b.size()), size);
        QCOMPARE(int(b.shape()), shape);
        QCOMPARE(b.cameraID().value_or(QString()), camera);
        QCOMPARE(int(b.background()), background);
        QVERIFY(!b.isShown());

        // Changes of camera and background are saved at once.
        b.setCameraID(QStringLiteral("/dev/video7"));
        b.setBackground(CameraBackground::studio);
        QSettings s(QStringLiteral("Tamsel"), QStringLiteral("Tamsel"));
        QCOMPARE(s.value("camera").toString(), QStringLiteral("/dev/video7"));
        QCOMPARE(s.value("cameraBackground").toString(), QStringLiteral("studio"));
        b.setCameraID(std::nullopt);
        QVERIFY(!QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel")).contains("camera"));
    }

    // Sizes and shapes cycle in their order.
    void nextSizeAndShape() {
        QCOMPARE(int(CircleSize(CircleSize::small).next()), int(CircleSize::medium));
        QCOMPARE(int(CircleSize(CircleSize::medium).next()), int(CircleSize::large));
        QCOMPARE(int(CircleSize(CircleSize::large).next()), int(CircleSize::small));
        QCOMPARE(int(BubbleShape(BubbleShape::circle).next()), int(BubbleShape::rounded));
        QCOMPARE(int(BubbleShape(BubbleShape::rounded).next()), int(BubbleShape::portrait));
        QCOMPARE(int(BubbleShape(BubbleShape::portrait).next()), int(BubbleShape::circle));
    }

    // This machine has no camera: show() fails with the sentence the user sees, and nothing stays.
    void noCamera() {
        if (!CameraBubble::cameras().isEmpty())
            QSKIP("this machine has a camera");
        CameraBubble b; // with the real camera source
        const auto shown = b.show();
        QVERIFY(!shown);
        QCOMPARE(shown.error().description(), QStringLiteral("This computer has no camera connected."));
        QVERIFY(!b.isShown());
        QVERIFY(!b.panel());
        QVERIFY(!b.view());
        const auto windows = QGuiApplication::topLevelWindows();
        QVERIFY(std::none_of(windows.begin(), windows.end(), [](QWindow* w) { return w->isVisible(); }));
    }

    // Each shape on screen: the window is the shape, with the desktop showing in its corners, the
    // ring at its edge and the picture inside; a medium circle turned portrait is 180 x 240 with a
    // corner radius of 18, on the same centre. Screenshots of each shape, with the blur and with a
    // gradient (the second background chosen while it is hidden), in a display recording's frame.
    void shapesOnScreen_data() {
        QTest::addColumn<int>("shape");
        QTest::addColumn<int>("background");
        QTest::addColumn<int>("then");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("circle, blur") << int(BubbleShape::circle) << int(CameraBackground::blur)
                                      << int(CameraBackground::forest) << QSize(180, 180);
        QTest::newRow("rounded, night") << int(BubbleShape::rounded) << int(CameraBackground::night)
                                        << int(CameraBackground::blur) << QSize(180, 180);
        QTest::newRow("portrait, sunrise") << int(BubbleShape::portrait) << int(CameraBackground::sunrise)
                                           << int(CameraBackground::blur) << QSize(180, 240);
    }
    void shapesOnScreen() {
        QFETCH(int, shape);
        QFETCH(int, background);
        QFETCH(int, then);
        QFETCH(QSize, expected);
        if (movie.isEmpty())
            QSKIP("the portrait movie could not be made (run scripts/setup; ffmpeg with libvpx)");
        bubble = std::make_unique<CameraBubble>();
        const QString path = movie;
        bubble->setSourceFactory(
            [path](const std::optional<QString>&) { return std::make_unique<test::MovieCamera>(path); });
        bubble->setBackground(CameraBackground::Value(background));
        QVERIFY(bubble->show());
        FloatingPanel* panel = bubble->panel();
        QVERIFY(panel);
        QVERIFY(exposed(panel));
        // 32 in from the lower-left corner of the 1280 x 720 screen.
        QCOMPARE(panel->geometry(), QRect(32, 720 - 32 - 180, 180, 180));
        QVERIFY(waitForPicture(*bubble, 3));

        const QRect circleFrame = panel->geometry();
        bubble->setShape(BubbleShape::Value(shape));
        bubble->resize();
        const QRect frame = panel->geometry();
        QCOMPARE(frame.size(), expected);
        QCOMPARE(QRectF(frame).center(), QRectF(circleFrame).center());
        QCOMPARE(bubble->view()->cornerRadius(), BubbleShape(BubbleShape::Value(shape)).cornerRadius(180));
        if (shape == BubbleShape::portrait)
            QCOMPARE(bubble->view()->cornerRadius(), 18.0);
        QVERIFY(waitForPicture(*bubble, 2));
        // The pictures are made at the size the bubble shows them: its longer side.
        QTRY_COMPARE(bubble->view()->picture().size(), QSize(std::max(expected.width(), expected.height()),
                                                             std::max(expected.width(), expected.height())));
        QTest::qWait(200); // the last picture reaches the screen

        const QImage screen = test::grabScreen(QRect(0, 0, 1280, 720));
        QVERIFY(!screen.isNull());
        // The corner of the window's frame shows the desktop behind it (the mask leaves it out of
        // the window); the ring lies along the edge with no dark seam; the middle is the picture,
        // neither ring nor empty backdrop.
        const QRgb corner = screen.pixel(frame.topLeft() + QPoint(1, 1));
        QVERIFY2(near(corner, desktopColour, 8), qPrintable(describe(corner)));
        const int radius = int(BubbleShape(BubbleShape::Value(shape)).cornerRadius(180));
        for (int x = frame.left() + radius; x < frame.center().x(); x += 7) {
            const QRgb top = screen.pixel(x, frame.top());
            QVERIFY2(near(top, qRgb(217, 43, 20), 40),
                     qPrintable(QStringLiteral("top edge at %1: %2").arg(x).arg(describe(top))));
        }
        const QRgb middle = screen.pixel(frame.center());
        QVERIFY2(!near(middle, qRgb(217, 43, 20), 30) && !near(middle, qRgb(10, 11, 13), 4),
                 qPrintable(describe(middle)));

        const QString name = QStringLiteral("camera_bubble_%1_%2")
                                 .arg(BubbleShape(BubbleShape::Value(shape)).rawValue(),
                                      CameraBackground(CameraBackground::Value(background)).rawValue());
        test::saveScreenshot(screen.copy(frame.adjusted(-40, -40, 40, 40)), name);
        // The bubble is one of the windows a display recording shows: the recorded frame has the
        // bubble where the screen has it.
        const QImage recorded = recordedFrame(quint32(panel->winId()));
        QVERIFY2(!recorded.isNull(), "no frame from the screen capture");
        test::saveScreenshot(recorded, name + "_recorded");
        const QRect inside(frame.center() - QPoint(20, 20), QSize(40, 40));
        const QRgb onScreen = mean(screen, inside), inRecording = mean(recorded, inside);
        QVERIFY2(near(inRecording, onScreen, 10),
                 qPrintable(describe(inRecording) + " " + describe(onScreen)));
        QVERIFY2(near(recorded.pixel(frame.center().x(), frame.top() + 1), qRgb(217, 43, 20), 40),
                 qPrintable(describe(recorded.pixel(frame.center().x(), frame.top() + 1))));

        // The other background, chosen while the bubble is hidden, shows when it comes back (with
        // the movie from its start: it is only two seconds long).
        bubble->hide();
        bubble->setBackground(CameraBackground::Value(then));
        QVERIFY(bubble->show());
        panel = bubble->panel();
        QVERIFY(panel);
        QVERIFY(exposed(panel));
        QVERIFY(waitForPicture(*bubble, 3));
        QTest::qWait(200);
        const QRect frameAgain = panel->geometry();
        QCOMPARE(frameAgain.size(), expected);
        const QImage again = recordedFrame(quint32(panel->winId()));
        QVERIFY2(!again.isNull(), "no frame from the screen capture");
        test::saveScreenshot(again, QStringLiteral("camera_bubble_%1_%2_recorded")
                                        .arg(BubbleShape(BubbleShape::Value(shape)).rawValue(),
                                             CameraBackground(CameraBackground::Value(then)).rawValue()));
        // Beside the head, where the room is, the new backdrop shows, not the old one.
        auto room = [](const QRect& f) {
            return QRect(f.left() + f.width() * 22 / 100, f.top() + f.height() * 20 / 100, 12, 12);
        };
        const QRgb before = mean(recorded, room(frame)), after = mean(again, room(frameAgain));
        QVERIFY2(!near(after, before, 20), qPrintable(describe(after) + " " + describe(before)));
        const QRgb insideAgain = mean(again, QRect(frameAgain.center() - QPoint(20, 20), QSize(40, 40)));
        QVERIFY2(!near(insideAgain, qRgb(10, 11, 13), 4), qPrintable(describe(insideAgain)));
    }

    // The background changed twice in a hurry: no picture of the first effect shows after the
    // second is set. The frame is plain white: the blur gives white, night its dark blue.
    void backgroundChangedTwiceQuickly() {
        bubble = makeBubble(solidFrame(1280, 720, qRgb(255, 255, 255)));
        bubble->setBackground(CameraBackground::blur);
        QVERIFY(bubble->show());
        QVERIFY(waitForPicture(*bubble));
        for (int round = 0; round < 5; ++round) {
            bubble->setBackground(CameraBackground::blur);
            bubble->setBackground(CameraBackground::night);
            int shown = 0;
            bool wrong = false;
            auto c = QObject::connect(bubble.get(), &CameraBubble::pictureShown, [&] {
                ++shown;
                const QRgb c = bubble->view()->picture().pixel(260, 260);
                wrong = wrong || near(c, qRgb(255, 255, 255), 20);
            });
            QVERIFY(QTest::qWaitFor([&] { return shown >= 3; }, 60000));
            QObject::disconnect(c);
            QVERIFY2(!wrong, "a picture of the replaced effect was shown");
        }
        // After hide, nothing more arrives and nothing is on screen.
        bubble->hide();
        QVERIFY(!bubble->panel());
        int late = 0;
        QObject::connect(bubble.get(), &CameraBubble::pictureShown, [&late] { ++late; });
        QTest::qWait(300);
        QCOMPARE(late, 0);
    }

    // The effect's model does not load: the plain picture still shows, with no effect and with
    // one, and the bubble says so once.
    void effectWithoutItsModel() {
        bubble = makeBubble(solidFrame(640, 480, qRgb(200, 30, 30)));
        bubble->setEffectFactory(
            []() -> Result<std::unique_ptr<CameraEffect>> { return fail(Error::media("No model here.")); });
        QSignalSpy failed(bubble.get(), &CameraBubble::effectFailed);
        QVERIFY(bubble->show());
        QVERIFY(waitForPicture(*bubble));
        QVERIFY(near(bubble->view()->picture().pixel(90, 90), qRgb(200, 30, 30), 2));
        QCOMPARE(failed.count(), 0);
        for (auto background : {CameraBackground::night, CameraBackground::blur}) {
            bubble->setBackground(background);
            QVERIFY(waitForPicture(*bubble, 2));
            QVERIFY2(near(bubble->view()->picture().pixel(5, 5), qRgb(200, 30, 30), 2),
                     qPrintable(describe(bubble->view()->picture().pixel(5, 5))));
        }
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("No model here."));
    }

    // Checking a big photograph (6000 x 4000) leaves the GUI thread free: its timers run meanwhile.
    void bigPictureIsReadAside() {
        bubble = makeBubble(solidFrame(640, 480, qRgb(120, 120, 120)));
        QImage big(6000, 4000, QImage::Format_RGB32);
        big.fill(qRgb(20, 140, 250));
        const QString file = home.filePath("big.png");
        QVERIFY(big.save(file, "PNG", 0));
        int ticks = 0;
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(1);
        auto using_ = bubble->usePicture(file);
        QVERIFY(!using_.isReady());
        QVERIFY(QCoro::waitFor(using_));
        QVERIFY(ticks > 0);
        QCOMPARE(int(bubble->background()), int(CameraBackground::image));
    }

    // The image background without a chosen picture is the plain dark fill behind the person;
    // a picture chosen by the user fills it; a file that is no image is refused and changes
    // nothing.
    void userPicture() {
        bubble = makeBubble(solidFrame(640, 480, qRgb(120, 120, 120)));
        bubble->setBackground(CameraBackground::image);
        QVERIFY(bubble->show());
        QVERIFY(waitForPicture(*bubble));
        QVERIFY2(near(bubble->view()->picture().pixel(5, 5), qRgb(10, 11, 13), 2),
                 qPrintable(describe(bubble->view()->picture().pixel(5, 5))));

        bubble->setBackground(CameraBackground::forest);
        const QString notAnImage = home.filePath("notes.jpg");
        QVERIFY(test::writeFile(notAnImage, "these are words, not pixels"));
        const auto refused = QCoro::waitFor(bubble->usePicture(notAnImage));
        QVERIFY(!refused);
        QCOMPARE(refused.error().title, QStringLiteral("That picture can't be used"));
        QCOMPARE(refused.error().message,
                 QStringLiteral("Choose a JPEG, PNG, WebP, TIFF, GIF or BMP image."));
        QCOMPARE(int(bubble->background()), int(CameraBackground::forest));
        QVERIFY(!QFile::exists(CameraBubble::picturePath()));
        QVERIFY(!QCoro::waitFor(bubble->usePicture(home.filePath("missing.png"))));

        QImage orange(400, 300, QImage::Format_RGB32);
        orange.fill(qRgb(250, 140, 20));
        const QString file = home.filePath("orange.png");
        QVERIFY(orange.save(file));
        QVERIFY(QCoro::waitFor(bubble->usePicture(file)));
        QCOMPARE(int(bubble->background()), int(CameraBackground::image));
        QCOMPARE(test::readFile(CameraBubble::picturePath()), test::readFile(file));
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QImage shown = bubble->view()->picture();
                return !shown.isNull() && near(shown.pixel(5, 5), qRgb(250, 140, 20), 3);
            },
            60000));
    }

    // A double click on the bubble reports once per double click; pressing and dragging moves it.
    void doubleClickAndDrag() {
        bubble = makeBubble(solidFrame(640, 480, qRgb(90, 90, 90)));
        int doubleClicks = 0;
        bubble->onDoubleClick = [&doubleClicks] { ++doubleClicks; };
        QVERIFY(bubble->show());
        FloatingPanel* panel = bubble->panel();
        QVERIFY(exposed(panel));
        QVERIFY(test::findControl(panel, "Camera bubble"));
        const QPoint centre = panel->geometry().center();
        QVERIFY(
            test::xdotool({"mousemove", "--sync", QString::number(centre.x()), QString::number(centre.y())}));
        QVERIFY(test::xdotool({"click", "--repeat", "2", "--delay", "80", "1"}));
        QTRY_COMPARE_WITH_TIMEOUT(doubleClicks, 1, 10000);

        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100);
        const QRect before = panel->geometry();
        QVERIFY(test::xdotool({"mousedown", "1"}));
        for (int step = 1; step <= 10; ++step)
            QVERIFY(test::xdotool({"mousemove", "--sync", QString::number(centre.x() + 30 * step),
                                   QString::number(centre.y() - 20 * step)}));
        QVERIFY(test::xdotool({"mouseup", "1"}));
        QTRY_COMPARE_WITH_TIMEOUT(panel->geometry().topLeft(), before.topLeft() + QPoint(300, -200), 10000);
        QCOMPARE(doubleClicks, 1);
    }

    // Starting a display recording on the second display moves the bubble there, 32 in from that
    // display's lower-left corner; a bubble already on it stays; an unknown display changes nothing.
    void moveToTheRecordedDisplay() {
        const QList<QScreen*> screens = QGuiApplication::screens();
        if (screens.size() < 2)
            QSKIP("this desktop has one monitor");
        bubble = makeBubble(solidFrame(640, 480, qRgb(90, 90, 90)));
        QVERIFY(bubble->show());
        FloatingPanel* panel = bubble->panel();
        QVERIFY(exposed(panel));
        const QRect first = panel->geometry();
        QCOMPARE(first, QRect(32, 720 - 32 - 180, 180, 180));

        const quint32 second = ScreenPicker::displayID(screens[1]);
        QVERIFY(second != 0);
        bubble->move(0xFFFF0000); // no such display
        QCOMPARE(panel->geometry(), first);
        bubble->move(second);
        const QRect there(screens[1]->availableGeometry().left() + 32, 720 - 32 - 180, 180, 180);
        QTRY_COMPARE_WITH_TIMEOUT(panel->geometry(), there, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(panel->screen(), screens[1], 10000);
        bubble->move(second); // its centre is on that display already
        QCOMPARE(panel->geometry(), there);
        bubble->move(ScreenPicker::displayID(screens[0]));
        QTRY_COMPARE_WITH_TIMEOUT(panel->geometry(), first, 10000);
    }

    // The person in a movie (QMediaPlayer decoding frames into the bubble): with night the face
    // stays the person's and the room around gives way to the gradient. The picture is as large as
    // the medium bubble shows it. Saves the bubble's picture.
    void movieThroughTheEffect() {
        if (movie.isEmpty())
            QSKIP("the portrait movie could not be made (run scripts/setup; ffmpeg with libvpx)");
        bubble = std::make_unique<CameraBubble>();
        const QString path = movie;
        bubble->setSourceFactory(
            [path](const std::optional<QString>&) { return std::make_unique<test::MovieCamera>(path); });
        bubble->setBackground(CameraBackground::night);
        QVERIFY(bubble->show());
        QVERIFY(waitForPicture(*bubble, 10));
        const QImage picture = bubble->view()->picture();
        QCOMPARE(picture.size(), QSize(180, 180));
        test::saveScreenshot(picture, "camera_bubble_movie_night");
        // The face is the person's (not night's blue), the upper corners are night's gradient.
        QVERIFY2(!near(picture.pixel(90, 42), qRgb(0x0F, 0x17, 0x2A), 40),
                 qPrintable(describe(picture.pixel(90, 42))));
        QVERIFY2(near(picture.pixel(1, 1), qRgb(0x0F, 0x17, 0x2A), 6),
                 qPrintable(describe(picture.pixel(1, 1))));
    }
};

// Two monitors side by side (Xorg with the dummy driver), the first primary.
TAMSEL_APP_TEST_MAIN(TestCameraBubble, {QSize(1280, 720), QSize(1280, 720)})
#include "tst_camera_bubble.moc"
