// The camera bubble's CPU at 30 frames a second from a movie (there is no camera here): the
// process's CPU time per second of wall time with the movie playing into nothing (its decoding
// alone), then with the bubble showing it with no effect, with the blur and with a gradient, on a
// private Xvfb. Prints figures, and where the time went by thread: the GUI thread (the hand-over,
// painting the bubble and putting it on the screen), the effect thread (converting the camera's
// frame, the effect), GStreamer's threads (decoding) and Qt's pool. The goal is the bubble with
// blur at most 25 % of one core for the whole process.
//
//   bench_camera_bubble [seconds per run, default 10] [runs: decoding none blur night ...]

#include "camera/camera_bubble.h"
#include "cpu_time.h"
#include "movie_camera.h"
#include "panels/floating_panel.h"
#include "xvfb.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>

using namespace tamsel;

namespace {

// The groups of threads the figures are split into.
enum Group { gui, effect, decoding, pool, other, groups };

Group groupOf(const QByteArray& name, qint64 tid) {
    if (tid == qint64(getpid()))
        return gui;
    if (name == "tamsel-effect")
        return effect;
    if (name.endsWith(":src") || name.startsWith("gst") || name.startsWith("multiqueue"))
        return decoding;
    if (name.startsWith("Thread (pooled)"))
        return pool;
    return other;
}

// Nanoseconds on a CPU so far of each of this process's threads (schedstat: exact, not in clock
// ticks), by thread id, with its group.
QMap<qint64, std::pair<Group, qint64>> threadTimes() {
    QMap<qint64, std::pair<Group, qint64>> times;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks + "/" + tid + "/schedstat"), comm(tasks + "/" + tid + "/comm");
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        const qint64 ns = stat.readAll().split(' ').value(0).toLongLong();
        times[tid.toLongLong()] = {groupOf(comm.readAll().trimmed(), tid.toLongLong()), ns};
    }
    return times;
}

struct Figures {
    double cpuPercent = 0;
    double picturesPerSecond = 0;
    std::array<double, groups> groupPercent{}; // threads that ended during the run are not counted
};

// Runs `seconds` after a 2-second warm-up; CPU time per wall second and pictures shown per second.
Figures measure(double seconds, const std::function<int()>& pictures) {
    QTest::qWait(2000);
    const int before = pictures();
    const double cpu = cpuSeconds();
    const auto threadsBefore = threadTimes();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(int(seconds * 1000));
    const double elapsed = wall.nsecsElapsed() / 1e9;
    Figures f{100 * (cpuSeconds() - cpu) / elapsed, (pictures() - before) / elapsed, {}};
    const auto threadsAfter = threadTimes();
    for (auto it = threadsAfter.begin(); it != threadsAfter.end(); ++it) {
        const qint64 start = threadsBefore.value(it.key(), {it->first, 0}).second;
        f.groupPercent[size_t(it->first)] += 100 * double(it->second - start) / 1e9 / elapsed;
    }
    return f;
}

void print(const char* run, const Figures& f) {
    std::printf("%-20s %7.1f %7.1f   %6.1f %6.1f %6.1f %6.1f %6.1f\n", run, f.cpuPercent, f.picturesPerSecond,
                f.groupPercent[gui], f.groupPercent[effect], f.groupPercent[decoding], f.groupPercent[pool],
                f.groupPercent[other]);
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(2.0, atof(argv[1])) : 10;
    QStringList runs;
    for (int i = 2; i < argc; ++i)
        runs.append(QString::fromLocal8Bit(argv[i]));
    if (runs.isEmpty())
        runs = {"decoding", "none", "blur", "night"};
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
    std::printf("%-20s %7s %7s   %6s %6s %6s %6s %6s\n", "run", "CPU %", "pict/s", "GUI", "effect", "decode",
                "pool", "other");
    if (runs.contains("decoding")) {
        test::MovieCamera alone(movie);
        std::atomic<int> frames = 0;
        alone.onFrame = [&frames](const QVideoFrame&) { ++frames; }; // on the decoding thread
        (void)alone.start();
        const Figures f = measure(seconds, [&frames] { return frames.load(); });
        print("decoding only", f);
    }
    for (const QString& run : runs) {
        const auto background = CameraBackground::fromRawValue(run);
        if (!background)
            continue;
        CameraBubble bubble;
        bubble.setSourceFactory(
            [&movie](const std::optional<QString>&) { return std::make_unique<test::MovieCamera>(movie); });
        bubble.setBackground(*background);
        if (!bubble.show()) {
            std::fprintf(stderr, "bench_camera_bubble: the bubble did not show\n");
            return 1;
        }
        int shown = 0;
        QObject::connect(&bubble, &CameraBubble::pictureShown, [&shown] { ++shown; });
        const Figures f = measure(seconds, [&shown] { return shown; });
        print(qPrintable("bubble, " + background->label()), f);
        bubble.hide();
        QTest::qWait(500);
    }
    return 0;
}
