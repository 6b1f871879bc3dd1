// Quality per CPU second of the movie's H.264 encoder on screen content. The benchmark records
// three scenes once, losslessly (FFmpeg's x11grab into raw NV12, 1920 x 1080 at 30 frames a
// second, on a private Xvfb): typing in a terminal (xterm, keys from xdotool), scrolling a long
// text page (less in xterm) and a playing video (ffplay of a zooming Mandelbrot set, full screen).
// Each is then encoded by the recorder's own encoder (MovieEncoder: High profile, a forced key
// frame every 2 s, no reordering, the movie's bit rate) with the reference settings (libx264
// veryfast, zero latency, its own thread count), today's effort and other candidates. The table
// gives the encoder's CPU seconds per second of movie (this process's user and system time while
// it encodes, x264's threads included: the median of the rounds and their range), the ratio to
// the reference (taken within each round, median and range), the bit rate it reached and the
// SSIM of the decoded movie against the lossless source (FFmpeg's ssim filter, "All"; also in
// decibels, -10 log10(1 - SSIM), which tells apart what five decimals round to one). Encoding is
// deterministic, so SSIM and bit rate are the same in every round; only the CPU time varies.
// One more row feeds today's effort as the recorder's capture does, only the pictures that changed:
// what a recording of the scene costs, not counted for the goal (its input is not the reference's).
// Each round encodes every candidate once, in an order turned by one each round, so that a change
// of the machine's load falls on all of them alike. A summary says which candidates reach the
// goal: at most 0.6 of the reference's CPU on every scene, at an SSIM no lower than the
// reference's (by more than half the last printed decimal). Prints figures only.
//
//   bench_encoder_quality [seconds per scene, 6] [rounds, 7] [candidate...]
//
// A candidate is "[capture] PRESET THREADS [X264-PARAMETERS]": THREADS a count of slice threads,
// "auto" for libx264's own count or 0 for the movie's rule (EncoderEffort); "capture" feeds it only
// the pictures that changed. E.g. "veryfast 1 subme=1:partitions=i8x8,i4x4". Given any, they take the place
// of the built-in candidates; the reference and today's effort are always measured. TAMSEL_BENCH_SCENES=DIR
// records the scenes into DIR once and reuses them later, so that runs compare candidates on the
// same source. Pin it for steadier figures (taskset -c 0-3): libx264's own thread count follows
// the cores the process may use, so the reference depends on the pinning.

#include "cpu_time.h"
#include "engine/movie_encoder_p.h"
#include "engine/movie_writer.h"
#include "xvfb.h"

#include <QCoreApplication>
#include <QDir>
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
#include <optional>

#include <sched.h>

using namespace tamsel;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 30;
constexpr qint64 frameBytes = qint64(width) * height * 3 / 2;

struct Candidate {
    QString name;
    EncoderEffort effort;
    // Fed as the recorder's capture feeds it: a picture that did not change is not sent (a still
    // screen is repeated every half second and at each key frame's mark). Not the reference's
    // input, so it does not count for the goal.
    bool changesOnly = false;
};

const Candidate reference = {"veryfast (reference, before)",
                             {"veryfast", {}, EncoderEffort::automaticThreads}};
const Candidate today = {"today's effort", {}};
const Candidate todayAsCaptured = {"today's, changed pictures only (capture)", {}, true};
// Measured when no candidates are given: the effort before this one and cheaper settings around
// today's, each of which loses SSIM somewhere.
const Candidate builtIn[] = {
    {"veryfast, subme 1, 2 threads (before)", {"veryfast", "subme=1", 0}},
    {"today's, subme 0", {"veryfast", "subme=0:aq-mode=2:partitions=i4x4", 0}},
    {"superfast, 2 threads", {"superfast", {}, 0}},
    {"ultrafast", {"ultrafast", {}, EncoderEffort::automaticThreads}},
};

// "[capture] PRESET THREADS [X264-PARAMETERS]" as the usage says; nullopt when it is not that.
std::optional<Candidate> parseCandidate(const QString& text) {
    QStringList fields = text.split(' ', Qt::SkipEmptyParts);
    const bool changesOnly = !fields.isEmpty() && fields[0] == "capture";
    if (changesOnly)
        fields.removeFirst();
    if (fields.size() < 2 || fields.size() > 3)
        return std::nullopt;
    bool number = false;
    int threads = fields[1] == "auto" ? EncoderEffort::automaticThreads : fields[1].toInt(&number);
    if (fields[1] != "auto" && (!number || threads < 0))
        return std::nullopt;
    return Candidate{text,
                     {fields[0].toUtf8(), fields.size() > 2 ? fields[2].toUtf8() : QByteArray(), threads},
                     changesOnly};
}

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

// Copies frame `i` of the mapped raw NV12 source into a frame from `pool`, as the capture hands
// the writer its pictures.
VideoFrame sourceFrame(const uchar* pixels, qint64 i, VideoFramePool& pool) {
    VideoFrame frame = VideoFrame::allocate(width, height, &pool);
    const uchar* at = pixels + i * frameBytes;
    for (int row = 0; row < height; ++row)
        std::memcpy(frame.y() + row * frame.yStride(), at + row * width, width);
    for (int row = 0; row < height / 2; ++row)
        std::memcpy(frame.uv() + row * frame.uvStride(), at + qint64(width) * height + row * width, width);
    return frame;
}

// Encodes the raw NV12 file with `effort` into `out`, as a recording does: times on a 30 fps grid,
// a key frame every 2 s; with `changesOnly`, as Candidate says. Without `effort`, only copies the
// frames in: what that part of every encoding's CPU time is.
Encoded encode(const QString& source, const QString& out, const EncoderEffort* effort,
               bool changesOnly = false) {
    QFile in(source);
    QFile movie(out);
    if (!in.open(QIODevice::ReadOnly) || !movie.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    const qint64 frames = in.size() / frameBytes;
    // The source is read into memory before the clock starts: only the encoder is measured.
    const uchar* pixels = in.map(0, frames * frameBytes);
    if (!pixels)
        return {};
    volatile uchar sum = 0;
    for (qint64 at = 0; at < frames * frameBytes; at += 4096)
        sum = sum + pixels[at];
    VideoFramePool pool;
    std::unique_ptr<MovieEncoder> encoder;
    if (effort) {
        auto opened = MovieEncoder::open(width, height, MovieWriter::videoBitRate(width, height), false,
                                         {[&movie](std::span<const uint8_t> bytes) {
                                              movie.write(reinterpret_cast<const char*>(bytes.data()),
                                                          qint64(bytes.size()));
                                          },
                                          [](qint64) {}},
                                         *effort);
        if (!opened) {
            std::fprintf(stderr, "bench_encoder_quality: %s\n", qPrintable(opened.error().description()));
            return {};
        }
        encoder = std::move(*opened);
    }
    // Opening and closing are left out: a recording's minutes are what a second costs.
    const double before = cpuSeconds();
    const qint64 tick = MovieEncoder::videoTimescale / fps;
    qint64 sent = 0;
    for (qint64 i = 0; i < frames; ++i) {
        if (changesOnly && i % (2 * fps) != 0 && i - sent < fps / 2 &&
            std::memcmp(pixels + i * frameBytes, pixels + (i - 1) * frameBytes, frameBytes) == 0)
            continue;
        sent = i;
        const VideoFrame frame = sourceFrame(pixels, i, pool);
        if (encoder && !encoder->encodeVideo(frame, i * tick, i % (2 * fps) == 0))
            return {};
    }
    if (encoder && !encoder->finish(frames * tick))
        return {};
    const double used = cpuSeconds() - before;
    encoder.reset();
    return {used, movie.size()};
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// FFmpeg's SSIM ("All") of the movie against the raw source, each picture of the movie shown for
// as long as it lasts; -1 when it cannot be read.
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
         "[0:v]fps=30,settb=1/30,setpts=N[a];[1:v]settb=1/30,setpts=N[b];[a][b]ssim",
         "-f",
         "null",
         "-"},
        &errors);
    const auto match = QRegularExpression("SSIM .* All:([0-9.]+)").match(QString::fromUtf8(errors));
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

} // namespace

// Whether `path` holds a whole recorded scene of `seconds`.
bool recorded(const QString& path, int seconds) {
    return QFile(path).size() >= frameBytes * fps * seconds * 9 / 10;
}

int cores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 6;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 7;
    QList<Candidate> candidates = {reference, today, todayAsCaptured};
    for (int i = 3; i < argc; ++i) {
        const auto candidate = parseCandidate(QString::fromLocal8Bit(argv[i]));
        if (!candidate) {
            std::fprintf(
                stderr,
                "bench_encoder_quality: \"%s\" is not \"[capture] PRESET THREADS [X264-PARAMETERS]\"\n",
                argv[i]);
            return 2;
        }
        candidates.append(*candidate);
    }
    if (argc <= 3)
        candidates.append(QList<Candidate>(std::begin(builtIn), std::end(builtIn)));
    for (const Candidate& candidate : candidates)
        if (auto opened =
                MovieEncoder::open(width, height, MovieWriter::videoBitRate(width, height), false,
                                   {[](std::span<const uint8_t>) {}, [](qint64) {}}, candidate.effort);
            !opened) {
            std::fprintf(stderr, "bench_encoder_quality: %s: %s\n", qPrintable(candidate.name),
                         qPrintable(opened.error().description()));
            return 2;
        }

    QTemporaryDir temporary;
    const QByteArray kept = qgetenv("TAMSEL_BENCH_SCENES");
    const QDir dir(kept.isEmpty() ? temporary.path() : QString::fromLocal8Bit(kept));
    if (!dir.mkpath(".")) {
        std::fprintf(stderr, "bench_encoder_quality: cannot make %s\n", qPrintable(dir.path()));
        return 1;
    }
    struct Scene {
        const char* name;
        QString path;
    };
    const QList<Scene> all = {{"terminal typing", dir.filePath("typing.nv12")},
                              {"scrolling a page", dir.filePath("scrolling.nv12")},
                              {"a playing video", dir.filePath("video.nv12")}};
    if (!std::all_of(all.begin(), all.end(), [&](const Scene& s) { return recorded(s.path, seconds); })) {
        for (const char* program : {"xterm", "xdotool", "ffmpeg", "ffplay", "less"})
            if (!run("sh", {"-c", QStringLiteral("command -v %1").arg(program)})) {
                std::fprintf(stderr, "bench_encoder_quality: %s is missing (scripts/setup installs it)\n",
                             program);
                return 1;
            }
        test::Xvfb xvfb;
        if (!xvfb.start(QSize(width, height)))
            return 1;
        const QString display = xvfb.display();

        // A long page to scroll: the licences of the system's packages.
        QFile page(temporary.filePath("page.txt"));
        page.open(QIODevice::WriteOnly);
        for (const char* licence :
             {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
              "/usr/share/common-licenses/GPL-2", "/usr/share/common-licenses/LGPL-2.1"}) {
            QFile text(licence);
            if (text.open(QIODevice::ReadOnly))
                page.write(text.readAll());
        }
        page.close();

        const QStringList terminal = {"-geometry", "240x66+0+0", "-fa", "DejaVu Sans Mono", "-fs", "11",
                                      "-bg",       "#1e1e1e",    "-fg", "#d4d4d4"};
        if (!recorded(all[0].path, seconds)) {
            QProcess xterm;
            xterm.start("xterm", terminal + QStringList{"-e", "bash", "--norc", "-i"});
            QThread::sleep(2);
            record(display, all[0].path, seconds, [&] {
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
        }
        if (!recorded(all[1].path, seconds)) {
            QProcess xterm;
            xterm.start("xterm", terminal + QStringList{"-e", "less", page.fileName()});
            QThread::sleep(2);
            record(display, all[1].path, seconds, [&] {
                QProcess keys;
                QStringList arguments = {"key", "--delay", "40"};
                for (int i = 0; i < seconds * 25; ++i)
                    arguments << "Down";
                keys.start("xdotool", arguments);
                keys.waitForFinished(seconds * 1000 + 5000);
            });
            xterm.kill();
            xterm.waitForFinished();
        }
        if (!recorded(all[2].path, seconds)) {
            QProcess player;
            player.start("ffplay", {"-v", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-x",
                                    QString::number(width), "-y", QString::number(height), "-f", "lavfi",
                                    "mandelbrot=s=960x540:r=30,scale=1920:1080"});
            QThread::sleep(2);
            record(display, all[2].path, seconds, [] {});
            player.kill();
            player.waitForFinished();
        }
    }
    QList<Scene> scenes;
    for (const Scene& scene : all)
        if (recorded(scene.path, seconds))
            scenes.append(scene);
        else
            std::fprintf(stderr, "bench_encoder_quality: %s could not be recorded\n", scene.name);
    if (scenes.isEmpty())
        return 1;

    double load[3] = {};
    getloadavg(load, 3);
    std::printf("H.264 at %.2f Mbit/s, %dx%d, %d fps, %d s per scene, %d rounds, %d cores for this process, "
                "load average %.1f; lossless source: x11grab to NV12%s\n",
                MovieWriter::videoBitRate(width, height) / 1e6, width, height, fps, seconds, rounds, cores(),
                load[0], kept.isEmpty() ? "" : " (kept scenes)");
    std::printf("%-17s %-44s %7s %13s %5s %11s %6s %8s %6s\n", "scene", "settings", "CPU-s/s", "(range)",
                "x ref", "(range)", "Mbit/s", "SSIM", "dB");

    struct Row {
        double worstRatio = 0;
        bool asGood = true;
    };
    QList<Row> summary(candidates.size());
    const auto movie = [&](qsizetype c) { return temporary.filePath(QStringLiteral("movie-%1.mp4").arg(c)); };
    for (const Scene& scene : scenes) {
        const double movieSeconds = double(QFile(scene.path).size() / frameBytes) / fps;
        const double copying = encode(scene.path, movie(0), nullptr).cpuSeconds / movieSeconds;
        QList<QList<double>> cpu(candidates.size());
        QList<qint64> bytes(candidates.size());
        for (int round = 0; round < rounds; ++round)
            for (qsizetype k = 0; k < candidates.size(); ++k) {
                const qsizetype c = (k + round) % candidates.size();
                const Encoded encoded =
                    encode(scene.path, movie(c), &candidates[c].effort, candidates[c].changesOnly);
                cpu[c].append(encoded.cpuSeconds / movieSeconds);
                bytes[c] = encoded.bytes;
            }
        double referenceSsim = 0;
        for (qsizetype c = 0; c < candidates.size(); ++c) {
            const double quality = ssim(movie(c), scene.path);
            if (c == 0)
                referenceSsim = quality;
            QList<double> ratios;
            for (int round = 0; round < rounds; ++round)
                ratios.append(cpu[c][round] / cpu[0][round]);
            const double ratio = median(ratios);
            summary[c].worstRatio = std::max(summary[c].worstRatio, ratio);
            summary[c].asGood = summary[c].asGood && quality >= referenceSsim - 0.000005;
            std::printf("%-17s %-44s %7.3f %6.3f-%6.3f %5.2f %5.2f-%5.2f %6.2f %8.5f %6.2f\n", scene.name,
                        qPrintable(candidates[c].name), median(cpu[c]),
                        *std::min_element(cpu[c].begin(), cpu[c].end()),
                        *std::max_element(cpu[c].begin(), cpu[c].end()), ratio,
                        *std::min_element(ratios.begin(), ratios.end()),
                        *std::max_element(ratios.begin(), ratios.end()),
                        double(bytes[c]) * 8 / movieSeconds / 1e6, quality,
                        quality < 1 ? -10 * std::log10(1 - quality) : 99.0);
            std::fflush(stdout);
        }
        std::printf("%-17s of each encoding's CPU, copying the frames in: %.3f\n", scene.name, copying);
    }

    std::printf(
        "\nGoal: at most 0.60 x the reference's CPU on every scene, SSIM no lower than the reference's\n");
    bool reached = false;
    for (qsizetype c = 1; c < candidates.size(); ++c) {
        const bool meets = summary[c].asGood && summary[c].worstRatio <= 0.6;
        reached = reached || (meets && !candidates[c].changesOnly);
        std::printf("  %-44s worst x ref %.2f, SSIM %s: %s\n", qPrintable(candidates[c].name),
                    summary[c].worstRatio,
                    summary[c].asGood ? "as good or better on every scene" : "lower on some scene",
                    candidates[c].changesOnly ? "(fewer pictures than the reference: not counted)"
                    : meets                   ? "reaches the goal"
                                              : "does not reach it");
    }
    std::printf("%s\n", reached ? "Some setting reaches the goal." : "No setting measured reaches the goal.");
    return 0;
}
