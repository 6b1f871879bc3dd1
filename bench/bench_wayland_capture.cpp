// Prints what recording a busy 1920 x 1080 screen costs on Wayland (headless sway, the desktop
// portal, PipeWire) against the X11 path on Xvfb for the same scene (two halves changing colour
// about 60 times a second), and against GStreamer's PipeWire source and x264 at the movie's own
// settings as the reference. For each: the capture thread's CPU per frame, the whole recording's
// CPU per recorded second, and the frames written over the frames the source delivered.
//   bench_wayland_capture [seconds]   (10 by default)

#include "cpu_time.h"

#include "capture/capture_backend.h"
#include "capture/capture_stream.h"
#include "capture/portal/pipewire_stream.h"
#include "capture/portal/portal_capture.h"
#include "capture/portal/portal_session.h"
#include "capture/screen_capture.h"
#include "engine/movie_writer.h"
#include "media/serial_executor.h"
#include "storage/recording_store.h"
#include "wayland_world.h"
#include "xvfb.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

using namespace tamsel;

namespace {

constexpr QSize screen(1920, 1080);
constexpr int paintMs = 16;

// CPU seconds of this process's capture thread(s).
double captureThreadCpu() {
    double total = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "tamsel-capture")
            total += statCpuSeconds(tasks.filePath(task + QStringLiteral("/stat")));
    }
    return total;
}

// CPU seconds of our child processes by name (the desktop's programs), the painter and GStreamer
// left out.
QMap<QString, double> childrenCpu() {
    QMap<QString, double> found;
    const QDir proc(QStringLiteral("/proc"));
    const QByteArray self = QByteArray::number(qint64(getpid()));
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!pid.front().isDigit())
            continue;
        QFile stat(proc.filePath(pid + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QByteArray name =
            text.mid(text.indexOf('(') + 1, text.lastIndexOf(')') - text.indexOf('(') - 1);
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13 || fields[1] != self || name.startsWith("tamsel-test") ||
            name.startsWith("gst-launch"))
            continue;
        found[QString::fromLocal8Bit(name)] += statCpuSeconds(stat.fileName());
    }
    return found;
}

double sum(const QMap<QString, double>& cpu) {
    double total = 0;
    for (const double v : cpu)
        total += v;
    return total;
}

struct Figures {
    double seconds = 0;
    double processCpu = 0;
    double captureCpu = 0;
    double desktopCpu = 0;
    quint64 sourceFrames = 0; // what the source delivered (PipeWire buffers; X11 grabs)
    quint64 written = 0;      // what reached the movie writer
};

void print(const char* name, const char* desktop, const Figures& f) {
    std::printf("%s\n", name);
    std::printf("  recorded %.1f s: %llu frames from the source, %llu written (%.1f %%)\n", f.seconds,
                static_cast<unsigned long long>(f.sourceFrames), static_cast<unsigned long long>(f.written),
                f.sourceFrames ? 100.0 * double(f.written) / double(f.sourceFrames) : 0.0);
    if (f.captureCpu > 0)
        std::printf("  capture per frame (capture thread CPU): %.2f ms\n",
                    f.sourceFrames ? f.captureCpu * 1000 / double(f.sourceFrames) : 0.0);
    std::printf("  recorder CPU per recorded second (capture, NV12, H.264, files): %.0f ms\n",
                f.processCpu * 1000 / f.seconds);
    if (f.written)
        std::printf("  recorder CPU per written frame: %.1f ms\n", f.processCpu * 1000 / double(f.written));
    std::printf("  desktop side CPU per recorded second (%s): %.0f ms\n", desktop,
                f.desktopCpu * 1000 / f.seconds);
}

// Records `filter` for `seconds` into a movie in `folder` as the recorder does: the capture
// stream hands frames to the movie writer on the writer queue, which ticks every 0.1 s.
Figures record(const CaptureFilter& filter, double seconds, const QString& folder,
               const std::function<quint64()>& sourceFrames, const std::function<void()>& paint) {
    Figures f;
    QDir().mkpath(folder);
    auto made = MovieWriter::create(folder, screen.width(), screen.height(), false);
    if (!made) {
        std::printf("MovieWriter: %s\n", qPrintable(made.error().description()));
        std::exit(1);
    }
    MovieWriter* writer = made->get();
    SerialExecutor queue(QStringLiteral("bench-writer"));
    std::atomic<quint64> written{0};
    CaptureStream stream(queue, [&](const VideoFrame& frame, MediaTime at) {
        writer->appendVideo(frame, at);
        ++written;
    });
    QTimer painter, ticker;
    if (paint) {
        QObject::connect(&painter, &QTimer::timeout, paint);
        painter.start(paintMs);
    }
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        queue.async([writer] {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            writer->tick(MediaTime::fromNanoseconds(qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec));
        });
    });
    ticker.start(100);
    QTest::qWait(500); // the scene settles
    const double cpu0 = cpuSeconds(RUSAGE_SELF), capture0 = captureThreadCpu();
    const double desktop0 = sum(childrenCpu());
    QElapsedTimer clock;
    clock.start();
    if (auto ok = stream.start(filter, screen); !ok) {
        std::printf("capture: %s\n", qPrintable(ok.error().description()));
        std::exit(1);
    }
    QTest::qWait(int(seconds * 1000));
    f.captureCpu = captureThreadCpu() - capture0; // before stop(): the thread is gone after it
    stream.stop();
    f.sourceFrames = sourceFrames ? sourceFrames() : stream.framesDelivered();
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    queue.sync([] {});
    auto finished = writer->finish(MediaTime::fromNanoseconds(qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec));
    f.seconds = double(clock.nsecsElapsed()) / 1e9;
    f.processCpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    f.desktopCpu = sum(childrenCpu()) - desktop0;
    f.written = written;
    ticker.stop();
    painter.stop();
    if (!finished)
        std::printf("  (the movie did not finish: %s)\n", qPrintable(finished.error().description()));
    return f;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(2.0, QByteArray(argv[1]).toDouble()) : 10.0;
    QTemporaryDir dir;
    const QString painterProgram =
        qEnvironmentVariable("TAMSEL_TEST_PAINTER", QStringLiteral(TAMSEL_PAINTER));
    std::printf("a busy 1920 x 1080 screen (two halves changing colour every %d ms), %.0f s each, 1920 x "
                "1080 H.264 %lld kbit/s veryfast\n\n",
                paintMs, seconds, MovieWriter::videoBitRate(screen.width(), screen.height()) / 1000);

    // X11 on Xvfb: a full-screen window repainted by an X client of this process.
    {
        test::Xvfb xvfb;
        if (!test::Xvfb::available() || !xvfb.start(screen)) {
            std::printf("Xvfb is not available\n");
        } else {
            qputenv("TAMSEL_CAPTURE_BACKEND", "x11");
            test::XClient scene;
            const quint32 left = scene.createWindow(QRect(0, 0, 960, 1080), 0x2060e0);
            const quint32 right = scene.createWindow(QRect(960, 0, 960, 1080), 0xe0c020);
            auto found = ScreenCapture::sources(OwnClient{});
            if (found && !found->displays.isEmpty()) {
                int step = 0;
                const quint32 palette[4] = {0x2060e0, 0x20c040, 0xe0c020, 0xc020c0};
                const Figures x11 = record(CaptureFilter{CaptureSource(found->displays.first()), {}, {}},
                                           seconds, dir.filePath(QStringLiteral("x11")), {}, [&] {
                                               step = (step + 1) % 4;
                                               scene.setColour(left, palette[step]);
                                               scene.setColour(right, palette[(step + 2) % 4]);
                                           });
                print("X11 (Xvfb, XDamage + MIT-SHM grabs), scene painted by an X client in this process:",
                      "Xvfb", x11);
                std::printf("  (the X client's painting counts in the recorder figure here)\n\n");
            }
        }
        qunsetenv("TAMSEL_CAPTURE_BACKEND");
    }

    // Wayland: headless sway drawing in software, the portal's wlroots backend at 30 frames a second.
    test::WaylandWorld world;
    if (const QStringList missing = test::WaylandWorld::missingPrograms(); !missing.isEmpty()) {
        std::printf("no Wayland world here: %s missing\n", qPrintable(missing.join(QStringLiteral(", "))));
        return 1;
    }
    if (!world.start()) {
        std::printf("the Wayland world did not start: %s\n", qPrintable(world.failure()));
        return 1;
    }
    world.enter();
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    if (!world.launch(painterProgram, {QString::number(paintMs)})) {
        std::printf("the painter did not start\n");
        return 1;
    }
    {
        CaptureDisplay chosen;
        chosen.displayID = portal::chosenDisplayID;
        auto filter = QCoro::waitFor(portal::filter(CaptureSource(chosen)));
        if (!filter) {
            std::printf("portal: %s\n", qPrintable(filter.error().description()));
            return 1;
        }
        const auto cast = filter->cast;
        // The portal's backend says when it finds none of the stream's buffers free to copy into:
        // that frame is not copied.
        const auto outOfBuffers = [&world] {
            return world.log(QStringLiteral("xdpw"), 1 << 30).count(QStringLiteral("out of buffers"));
        };
        const qsizetype starvedBefore = outOfBuffers();
        const Figures wayland = record(*filter, seconds, dir.filePath(QStringLiteral("wayland")),
                                       [cast] { return cast->framesReceived(); }, {});
        filter->cast.reset();
        print("Wayland (headless sway, xdg-desktop-portal-wlr, PipeWire MemFd):",
              "sway, portal, PipeWire, WirePlumber, bus", wayland);
        std::printf("  frames the portal found no free buffer for: %lld\n",
                    static_cast<long long>(outOfBuffers() - starvedBefore));
        std::printf("\n");
    }

    // The reference: GStreamer reads the same kind of cast and encodes it with x264 at the movie's
    // settings (NV12, veryfast, zerolatency, high profile, no B-frames, same bit rate, a key frame
    // every 2 s).
    {
        auto session = QCoro::waitFor(portal::Session::start(portal::Session::Request{}));
        if (!session) {
            std::printf("portal: %s\n", qPrintable(session.error().description()));
            return 1;
        }
        const int buffers = int(seconds * 30);
        const QString movie = dir.filePath(QStringLiteral("gst.mp4"));
        const QString pipeline =
            QStringLiteral(
                "pipewiresrc path=%1 num-buffers=%2 do-timestamp=true ! videoconvert ! "
                "video/x-raw,format=NV12 "
                "! x264enc speed-preset=veryfast tune=zerolatency bitrate=%3 bframes=0 key-int-max=60 "
                "! video/x-h264,profile=high ! mp4mux ! filesink location=%4")
                .arg((*session)->node())
                .arg(buffers)
                .arg(MovieWriter::videoBitRate(screen.width(), screen.height()) / 1000)
                .arg(movie);
        QProcess gst;
        gst.setProcessEnvironment(world.environment());
        gst.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN), desktop0 = sum(childrenCpu());
        QElapsedTimer clock;
        clock.start();
        gst.start(QStringLiteral("gst-launch-1.0"),
                  QStringList{QStringLiteral("-q"), QStringLiteral("-e")} + QProcess::splitCommand(pipeline));
        if (!gst.waitForStarted(10'000)) {
            std::printf("gst-launch-1.0 is not installed (gstreamer1.0-tools)\n");
            return 1;
        }
        const qint64 until = qint64(seconds * 3000) + 30'000;
        const bool ended = QTest::qWaitFor([&] { return gst.state() == QProcess::NotRunning; }, int(until));
        // The desktop's programs while gst ran, before it is reaped (it is not our direct child
        // then any more, so it does not count there).
        const double desktop = sum(childrenCpu()) - desktop0;
        if (!ended) {
            gst.kill();
            gst.waitForFinished();
        }
        Figures f;
        f.seconds = double(clock.nsecsElapsed()) / 1e9;
        f.processCpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        f.desktopCpu = desktop;
        f.sourceFrames = quint64(buffers);
        QProcess probe;
        probe.start(QStringLiteral("ffprobe"),
                    {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_packets"),
                     QStringLiteral("-select_streams"), QStringLiteral("v:0"),
                     QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_packets"),
                     QStringLiteral("-of"), QStringLiteral("csv=p=0"), movie});
        if (probe.waitForFinished(60'000))
            f.written = probe.readAllStandardOutput().trimmed().toULongLong();
        print("Reference: gst-launch-1.0 pipewiresrc ! videoconvert ! x264enc ! mp4mux (same cast, same "
              "settings):",
              "sway, portal, PipeWire, WirePlumber, bus", f);
        std::printf("  (gst ran %s; packets counted in its movie by ffprobe)\n",
                    gst.exitCode() == 0 ? "to the end" : "with an error");
    }
    world.stop();
    return 0;
}
