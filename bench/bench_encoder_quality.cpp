// Quality per CPU second of the movie's H.264 encoder on screen content. The benchmark records
// three scenes once, losslessly (FFmpeg's x11grab into raw NV12, 1920 x 1080 at 30 frames a
// second, on a private Xvfb): typing in a terminal (xterm, keys from xdotool), scrolling a long
// text page (less in xterm) and a playing video (ffplay of a zooming Mandelbrot set, full screen).
// Each is then encoded by the recorder's own encoder (MovieEncoder: High profile, a forced key
// frame every 2 s, no reordering, the movie's bit rate) with the reference settings, today's and
// other candidate efforts, and the table gives the encoder's CPU seconds per second of movie
// (median of the runs, this process's user and system time while it encodes, x264's threads
// included), the ratio to
// the reference (libx264 veryfast, zero latency, its own thread count), the bit rate it reached and
// the SSIM of the decoded movie against the lossless source (FFmpeg's ssim filter, "All"; also in
// decibels, -10 log10(1 - SSIM), which tells apart what five decimals round to one).
// Prints figures only.
//
//   bench_encoder_quality [seconds per scene, 6] [runs per setting, 3]

#include "cpu_time.h"
#include "engine/movie_encoder_p.h"
#include "engine/movie_writer.h"
#include "xvfb.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace tamsel;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 30;
constexpr qint64 frameBytes = qint64(width) * height * 3 / 2;

struct Candidate {
    const char* name;
    EncoderEffort effort;
};

// The settings before this benchmark first: the reference the others are measured against.
const Candidate candidates[] = {
    {"veryfast (reference, before)", {"veryfast", {}, EncoderEffort::automaticThreads}},
    {"veryfast, 2 threads", {"veryfast", {}, 2}},
    {"veryfast, subme 1", {"veryfast", "subme=1", EncoderEffort::automaticThreads}},
    {"veryfast, subme 1, 2 threads (today)", {}},
    {"superfast, 2 threads", {"superfast", {}, 2}},
    {"ultrafast", {"ultrafast", {}, EncoderEffort::automaticThreads}},
};

bool run(const QString& program, const QStringList& arguments, QByteArray* errors = nullptr) {
    QProcess process;
    process.start(program, arguments);
    const bool done = process.waitForFinished(600000) && process.exitStatus() == QProcess::NormalExit &&
                      process.exitCode() == 0;
    if (errors)
        *errors = process.readAllStandardError();
    return done;
}

// Records `seconds` of the screen into `path` (raw NV12) while `act` plays the scene.
template <typename Act> bool record(const QString& display, const QString& path, int seconds, Act act) {
    QProcess grab;
    grab.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    grab.start("ffmpeg", {"-v",
                          "error",
                          "-y",
                          "-f",
                          "x11grab",
                          "-framerate",
                          QString::number(fps),
                          "-video_size",
                          QStringLiteral("%1x%2").arg(width).arg(height),
                          "-draw_mouse",
                          "0",
                          "-i",
                          display + "+0,0",
                          "-t",
                          QString::number(seconds),
                          "-pix_fmt",
                          "nv12",
                          "-c:v",
                          "rawvideo",
                          "-f",
                          "rawvideo",
                          path});
    if (!grab.waitForStarted(10000))
        return false;
    act();
    return grab.waitForFinished(seconds * 1000 + 60000) && grab.exitCode() == 0 &&
           QFile(path).size() >= frameBytes * fps * seconds * 9 / 10;
}

struct Encoded {
    double cpuSeconds = 0;
    qint64 bytes = 0;
};

// Encodes the raw NV12 file with `effort` into `out`, as a recording does: times on a 30 fps grid,
// a key frame every 2 s.
Encoded encode(const QString& source, const QString& out, const EncoderEffort& effort) {
    QFile in(source);
    QFile movie(out);
    if (!in.open(QIODevice::ReadOnly) || !movie.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    auto encoder = MovieEncoder::open(
        width, height, MovieWriter::videoBitRate(width, height), false,
        [&movie](const QByteArray& segment, qint64) { movie.write(segment); }, effort);
    if (!encoder) {
        std::fprintf(stderr, "bench_encoder_quality: %s\n", qPrintable(encoder.error().description()));
        return {};
    }
    const qint64 frames = in.size() / frameBytes;
    const qint64 tick = MovieEncoder::videoTimescale / fps;
    // The frames are read before the clock starts: only the encoder is measured.
    const uchar* pixels = in.map(0, frames * frameBytes);
    const double before = cpuSeconds();
    for (qint64 i = 0; i < frames; ++i) {
        VideoFrame frame = VideoFrame::allocate(width, height);
        const uchar* at = pixels + i * frameBytes;
        for (int row = 0; row < height; ++row)
            std::memcpy(frame.y() + row * frame.yStride(), at + row * width, width);
        for (int row = 0; row < height / 2; ++row)
            std::memcpy(frame.uv() + row * frame.uvStride(), at + qint64(width) * height + row * width,
                        width);
        if (!(*encoder)->encodeVideo(frame, i * tick, i % (2 * fps) == 0))
            return {};
    }
    if (!(*encoder)->finish(frames * tick))
        return {};
    return {cpuSeconds() - before, movie.size()};
}

// FFmpeg's SSIM ("All") of the movie against the raw source; -1 when it cannot be read.
double ssim(const QString& movie, const QString& source) {
    QByteArray errors;
    run("ffmpeg",
        {"-v",
         "info",
         "-nostats",
         "-i",
         movie,
         "-f",
         "rawvideo",
         "-pix_fmt",
         "nv12",
         "-s",
         QStringLiteral("%1x%2").arg(width).arg(height),
         "-r",
         QString::number(fps),
         "-i",
         source,
         "-lavfi",
         "[0:v]settb=1/30,setpts=N[a];[1:v]settb=1/30,setpts=N[b];[a][b]ssim",
         "-f",
         "null",
         "-"},
        &errors);
    const auto match = QRegularExpression("SSIM .* All:([0-9.]+)").match(QString::fromUtf8(errors));
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 6;
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    for (const char* program : {"xterm", "xdotool", "ffmpeg", "ffplay", "less"})
        if (!run("sh", {"-c", QStringLiteral("command -v %1").arg(program)})) {
            std::fprintf(stderr, "bench_encoder_quality: %s is missing (scripts/setup installs it)\n",
                         program);
            return 1;
        }
    test::Xvfb xvfb;
    if (!xvfb.start(QSize(width, height)))
        return 1;
    QTemporaryDir dir;
    const QString display = xvfb.display();

    // A long page to scroll: the licences of the system's packages.
    QFile page(dir.filePath("page.txt"));
    page.open(QIODevice::WriteOnly);
    for (const char* licence : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                                "/usr/share/common-licenses/GPL-2", "/usr/share/common-licenses/LGPL-2.1"}) {
        QFile text(licence);
        if (text.open(QIODevice::ReadOnly))
            page.write(text.readAll());
    }
    page.close();

    const QStringList terminal = {"-geometry", "240x66+0+0", "-fa", "DejaVu Sans Mono", "-fs", "11",
                                  "-bg",       "#1e1e1e",    "-fg", "#d4d4d4"};
    struct Scene {
        const char* name;
        QString path;
    };
    QList<Scene> scenes;

    {
        QProcess xterm;
        xterm.start("xterm", terminal + QStringList{"-e", "bash", "--norc", "-i"});
        QThread::sleep(2);
        const QString path = dir.filePath("typing.nv12");
        const bool ok = record(display, path, seconds, [&] {
            QProcess typing;
            typing.start("xdotool",
                         {"type", "--delay", "60",
                          "for f in /etc/*.conf; do wc -l \"$f\"; done | sort -n | tail -40\n"
                          "echo the quick brown fox jumps over the lazy dog; ls -la /usr/lib | head -50\n"
                          "printf '%s\\n' one two three four five six seven eight nine ten\n"});
            typing.waitForFinished(seconds * 1000);
            typing.kill();
            typing.waitForFinished();
        });
        xterm.kill();
        xterm.waitForFinished();
        if (ok)
            scenes.append({"terminal typing", path});
    }
    {
        QProcess xterm;
        xterm.start("xterm", terminal + QStringList{"-e", "less", page.fileName()});
        QThread::sleep(2);
        const QString path = dir.filePath("scrolling.nv12");
        const bool ok = record(display, path, seconds, [&] {
            QProcess keys;
            QStringList arguments = {"key", "--delay", "40"};
            for (int i = 0; i < seconds * 25; ++i)
                arguments << "Down";
            keys.start("xdotool", arguments);
            keys.waitForFinished(seconds * 1000 + 5000);
        });
        xterm.kill();
        xterm.waitForFinished();
        if (ok)
            scenes.append({"scrolling a page", path});
    }
    {
        QProcess player;
        player.start("ffplay", {"-v", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-x",
                                QString::number(width), "-y", QString::number(height), "-f", "lavfi",
                                "mandelbrot=s=960x540:r=30,scale=1920:1080"});
        QThread::sleep(2);
        const QString path = dir.filePath("video.nv12");
        const bool ok = record(display, path, seconds, [] {});
        player.kill();
        player.waitForFinished();
        if (ok)
            scenes.append({"a playing video", path});
    }
    if (scenes.isEmpty()) {
        std::fprintf(stderr, "bench_encoder_quality: no scene could be recorded\n");
        return 1;
    }

    std::printf("H.264 at %.2f Mbit/s, %dx%d, %d fps, %d s per scene, median of %d runs; lossless source: "
                "x11grab to NV12\n",
                MovieWriter::videoBitRate(width, height) / 1e6, width, height, fps, seconds, runs);
    std::printf("%-18s %-38s %8s %6s %7s %8s %8s\n", "scene", "settings", "CPU-s/s", "x ref", "Mbit/s",
                "SSIM", "SSIM dB");
    for (const Scene& scene : scenes) {
        const double movieSeconds = double(QFile(scene.path).size() / frameBytes) / fps;
        double reference = 0;
        for (const Candidate& candidate : candidates) {
            QList<double> cpu;
            Encoded last;
            const QString movie = dir.filePath("movie.mp4");
            for (int i = 0; i < runs; ++i) {
                last = encode(scene.path, movie, candidate.effort);
                cpu.append(last.cpuSeconds / movieSeconds);
            }
            std::sort(cpu.begin(), cpu.end());
            const double median = cpu[cpu.size() / 2];
            if (reference == 0)
                reference = median;
            const double quality = ssim(movie, scene.path);
            std::printf("%-18s %-38s %8.3f %6.2f %7.2f %8.5f %8.2f\n", scene.name, candidate.name, median,
                        median / reference, double(last.bytes) * 8 / movieSeconds / 1e6, quality,
                        quality < 1 ? -10 * std::log10(1 - quality) : 99.0);
            std::fflush(stdout);
        }
    }
    return 0;
}
