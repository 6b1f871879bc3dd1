// The camera bubble's CPU at 30 frames a second from a movie (there is no camera here): the
// process's CPU time per second of wall time with the movie playing into nothing (its decoding
// alone), then with the bubble showing it with no effect, with the blur and with a gradient, on a
// private Xvfb. Prints figures; the goal is the bubble with blur under 40 % of one core beside
// decoding.
//
//   bench_camera_bubble [seconds per run, default 10]

#include "camera/camera_bubble.h"
#include "cpu_time.h"
#include "movie_camera.h"
#include "panels/floating_panel.h"
#include "xvfb.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>

using namespace tamsel;

namespace {

struct Figures {
    double cpuPercent = 0;
    double picturesPerSecond = 0;
};

// Runs `seconds` after a 2-second warm-up; CPU time per wall second and pictures shown per second.
Figures measure(double seconds, const std::function<int()>& pictures) {
    QTest::qWait(2000);
    const int before = pictures();
    const double cpu = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(int(seconds * 1000));
    const double elapsed = wall.nsecsElapsed() / 1e9;
    return {100 * (cpuSeconds() - cpu) / elapsed, (pictures() - before) / elapsed};
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(2.0, atof(argv[1])) : 10;
    test::Xvfb xvfb;
    if (!test::Xvfb::available() || !xvfb.start(QSize(1280, 720))) {
        std::fprintf(stderr, "bench_camera_bubble: Xvfb is needed\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    QApplication app(argc, argv);

    // A busy 1280 x 720 movie at 30 fps (VP8, decoded by GStreamer's good plugins).
    const QString movie = home.filePath("camera.webm");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t",
                            "10", "-c:v", "libvpx", "-b:v", "3M", "-an", movie});
    if (!ffmpeg.waitForFinished(300000) || ffmpeg.exitCode() != 0) {
        std::fprintf(stderr, "bench_camera_bubble: ffmpeg could not make the movie\n");
        return 1;
    }

    std::printf(
        "Camera bubble fed by a 1280x720 30 fps movie, %.0f s per run, process CPU in %% of one core\n",
        seconds);
    std::printf("%-22s %8s %18s\n", "run", "CPU %", "pictures/s");
    {
        test::MovieCamera alone(movie);
        std::atomic<int> frames = 0;
        alone.onFrame = [&frames](const QVideoFrame&) { ++frames; }; // on the decoding thread
        (void)alone.start();
        const Figures f = measure(seconds, [&frames] { return frames.load(); });
        std::printf("%-22s %8.1f %18.1f\n", "decoding only", f.cpuPercent, f.picturesPerSecond);
    }
    for (CameraBackground background :
         {CameraBackground::none, CameraBackground::blur, CameraBackground::night}) {
        CameraBubble bubble;
        bubble.setSourceFactory(
            [&movie](const std::optional<QString>&) { return std::make_unique<test::MovieCamera>(movie); });
        bubble.setBackground(background);
        if (!bubble.show()) {
            std::fprintf(stderr, "bench_camera_bubble: the bubble did not show\n");
            return 1;
        }
        int shown = 0;
        QObject::connect(&bubble, &CameraBubble::pictureShown, [&shown] { ++shown; });
        const Figures f = measure(seconds, [&shown] { return shown; });
        std::printf("%-22s %8.1f %18.1f\n", qPrintable("bubble, " + background.label()), f.cpuPercent,
                    f.picturesPerSecond);
        bubble.hide();
        QTest::qWait(500);
    }
    return 0;
}
