// How fast the movie writer encodes a busy 1080p screen, against the ffmpeg command with the same
// encoder settings: frames per second, CPU seconds per second of movie, and their ratios.
//
//   bench_movie_writer [seconds of movie, default 60]
//
// Both encode the same changing 1920 x 1080 NV12 frames at 30 frames a second, as fast as they
// go: the writer is fed without dropping a frame (it waits for room in front of the encoder),
// ffmpeg reads the frames from a raw file in the page cache.

#include "busy_screen.h"
#include "cpu_time.h"
#include "engine/movie_writer.h"
#include "storage/recording_store.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <sys/resource.h>

using namespace tamsel;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 30;
// Equal to fps, so one pass through the set lasts a second. The set is held in memory: an NV12
// frame takes 1920 x 1080 x 1.5 = 3,110,400 bytes, so 30 of them take about 93 MB.
constexpr int distinctFrames = 30; // one second of motion, then again

// Only the difference between two calls means anything. The steady clock keeps a change of the
// system time out of the figures.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

VideoFrame screen(int index) {
    return busyScreen(width, height, index, distinctFrames);
}

// What one encoder run cost: wall and CPU in seconds, the size of the finished movie, and the
// number of frames asked for, which is not counted back from the movie.
struct Figures {
    double wall = 0;
    double cpu = 0;
    qint64 bytes = 0;
    int frames = 0;
};

// Feeds `count` frames to the writer, cycling through the prepared ones, so `frames` must hold at
// least distinctFrames entries. Creating the writer falls outside the measured span, finishing the
// movie inside it. Any error ends the program.
Figures runWriter(const QList<VideoFrame>& frames, int count, const QString& folder) {
    auto made = MovieWriter::create(folder, width, height, false);
    if (!made) {
        std::fprintf(stderr, "MovieWriter: %s\n", qPrintable(made.error().description()));
        std::exit(1);
    }
    MovieWriter& writer = **made;
    const qint64 origin = 1'000'000'000'000;
    const double wall0 = wallSeconds(), cpu0 = cpuSeconds(RUSAGE_SELF);
    for (int i = 0; i < count; ++i) {
        writer.waitUntilReady(std::chrono::seconds(10));
        // Multiplying before dividing keeps rounding from adding up: frame 1 is at 33,333,333 ns,
        // frame 3 at exactly 100,000,000 ns after the origin. The qint64 cast matters, since 3 x
        // 1,000,000,000 already overflows an int.
        writer.appendVideo(frames[i % distinctFrames],
                           MediaTime::fromNanoseconds(origin + qint64(i) * 1'000'000'000 / fps));
    }
    // The end lies one frame interval after the last frame, so that frame has its full duration:
    // with 1800 frames the last starts at about 59.97 s and the movie ends at 60 s.
    const auto seconds =
        writer.finish(MediaTime::fromNanoseconds(origin + qint64(count) * 1'000'000'000 / fps));
    // Taken after finish(), so that its work counts and the file has its final size. Braces
    // evaluate from left to right, so the clocks are read before the file is looked up.
    Figures f{wallSeconds() - wall0, cpuSeconds(RUSAGE_SELF) - cpu0,
              QFileInfo(RecordingStore::video(folder)).size(), count};
    if (!seconds) {
        std::fprintf(stderr, "MovieWriter: %s\n", qPrintable(seconds.error().description()));
        std::exit(1);
    }
    return f;
}

Figures runFFmpeg(const QList<VideoFrame>& frames, int count, const QString& folder) {
    // The frames as one raw NV12 file without padding, looped by ffmpeg itself.
    const QString raw = folder + "/frames.nv12";
    {
        // The inner scope closes the file, which flushes it, before ffmpeg opens it.
        QFile out(raw);
        if (!out.open(QIODevice::WriteOnly))
            std::exit(1);
        for (const VideoFrame& f : frames) {
            // Row by row, because the stride may be larger than the width while rawvideo expects
            // packed rows.
            for (int y = 0; y < height; ++y)
                out.write(reinterpret_cast<const char*>(f.y() + qsizetype(y) * f.yStride()), width);
            // The chroma plane has half the rows, but each is still `width` bytes: 960 interleaved
            // pairs.
            for (int y = 0; y < height / 2; ++y)
                out.write(reinterpret_cast<const char*>(f.uv() + qsizetype(y) * f.uvStride()), width);
        }
    }
    const qint64 rate = MovieWriter::videoBitRate(width, height);
    const QString movie = folder + "/ffmpeg.mp4";
    // The input loops without end and -frames:v stops it at `count`. The huge -g leaves key frames
    // to the expression, one every 2 s: frames 0, 60, 120 and so on.
    const QStringList args{"-v",
                           "error",
                           "-y",
                           "-f",
                           "rawvideo",
                           "-pix_fmt",
                           "nv12",
                           "-s",
                           QString("%1x%2").arg(width).arg(height),
                           "-framerate",
                           QString::number(fps),
                           "-stream_loop",
                           "-1",
                           "-i",
                           raw,
                           "-frames:v",
                           QString::number(count),
                           "-c:v",
                           "libx264",
                           "-preset",
                           "veryfast",
                           "-tune",
                           "zerolatency",
                           "-profile:v",
                           "high",
                           "-b:v",
                           QString::number(rate),
                           "-maxrate",
                           QString::number(2 * rate),
                           "-bufsize",
                           QString::number(2 * rate),
                           "-bf",
                           "0",
                           "-g",
                           "100000",
                           "-forced-idr",
                           "1",
                           "-force_key_frames",
                           "expr:gte(t,n_forced*2)",
                           "-color_range",
                           "tv",
                           "-colorspace",
                           "smpte170m",
                           "-color_primaries",
                           "bt709",
                           "-color_trc",
                           "iec61966-2-1",
                           "-movflags",
                           "+frag_keyframe+empty_moov+default_base_moof",
                           movie};
    // Read the raw file once so that both runs start from the page cache.
    QFile warm(raw);
    if (warm.open(QIODevice::ReadOnly))
        while (!warm.read(1 << 24).isEmpty()) {
        }
    // RUSAGE_CHILDREN includes a child only once it has ended and been waited for, so the second
    // reading must follow waitForFinished(). Subtracting the first leaves out earlier children.
    const double wall0 = wallSeconds(), cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", args);
    // No time limit, as a long movie may take minutes. The wait also returns false when ffmpeg
    // cannot be started.
    if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", ffmpeg.readAllStandardError().constData());
        std::exit(1);
    }
    return {wallSeconds() - wall0, cpuSeconds(RUSAGE_CHILDREN) - cpu0, QFileInfo(movie).size(), count};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double movieSeconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    // Rounds down to whole frames: 0.5 s gives 15. Text that is not a number reads as 0 and ends
    // in the usage message.
    const int count = int(movieSeconds * fps);
    if (count <= 0) {
        std::fprintf(stderr, "usage: %s [seconds of movie]\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir;
    std::printf("Preparing %d distinct %dx%d NV12 frames...\n", distinctFrames, width, height);
    QList<VideoFrame> frames;
    // Drawn before either run, so that making the frames is in neither figure.
    for (int i = 0; i < distinctFrames; ++i)
        frames.append(screen(i));

    std::printf("Encoding %.0f s (%d frames) with MovieWriter...\n", movieSeconds, count);
    const Figures ours = runWriter(frames, count, dir.path());
    std::printf("Encoding the same with the ffmpeg command...\n");
    const Figures theirs = runFFmpeg(frames, count, dir.path());

    // CPU and bit rate are per second of movie, not of encoding: 15,000,000 bytes for 60 s print
    // as 15.00 MB and 2.00 Mbit/s.
    const auto row = [&](const char* name, const Figures& f) {
        std::printf(
            "%-12s %8.1f fps %8.3f CPU s per movie s %8.1f s wall %8.1f s CPU %7.2f MB (%.2f Mbit/s)\n", name,
            f.frames / f.wall, f.cpu / movieSeconds, f.wall, f.cpu, double(f.bytes) / 1e6,
            double(f.bytes) * 8 / movieSeconds / 1e6);
    };
    std::printf("\n%dx%d, %d fps, %.0f s of movie, H.264 High veryfast/zerolatency at %lld bit/s\n", width,
                height, fps, movieSeconds, static_cast<long long>(MovieWriter::videoBitRate(width, height)));
    row("MovieWriter", ours);
    row("ffmpeg", theirs);
    // Writer over ffmpeg in both: above 1, the first means the writer was faster, the second that
    // it used more CPU.
    std::printf("ratio        %8.2f x speed       %8.2f x CPU\n",
                (ours.frames / ours.wall) / (theirs.frames / theirs.wall), ours.cpu / theirs.cpu);
    return 0;
}
