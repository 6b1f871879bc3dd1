// What it costs to make a recording durable as it goes: every movie fragment synced to the disk
// (fdatasync) on the encoder's thread, and the record replaced and its folder synced every 5 s,
// beside the CPU time the recording itself takes.
//
//   bench_durable_writes [fragments, default 10] [folder on the disk to measure, default $TMPDIR]
//
// First the movie writer encodes 20 s of a busy 1080p screen as fast as it goes (its fragments
// synced, as in a recording): its CPU seconds per second of movie. Then the fragments it wrote
// are appended again to a new file at a recording's pace, one every 2 s, each followed by
// fdatasync: the wall and CPU time of each sync. Last, the record's atomic save with its folder's
// sync, as the recorder does every 5 s.

#include "busy_screen.h"
#include "cpu_time.h"
#include "engine/movie_writer.h"
#include "media/file_sync.h"
#include "storage/recording_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tamsel;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 30;
constexpr int distinctFrames = 30;
constexpr int encodedSeconds = 20;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

VideoFrame screen(int index) {
    return busyScreen(width, height, index, distinctFrames);
}

quint32 be32(const char* p) {
    const auto* u = reinterpret_cast<const uchar*>(p);
    return quint32(u[0]) << 24 | quint32(u[1]) << 16 | quint32(u[2]) << 8 | u[3];
}

// The movie's segments as the writer appended them: the header, then each moof + mdat.
std::vector<QByteArray> segmentsOf(const QByteArray& movie) {
    std::vector<QByteArray> segments;
    qint64 at = 0, start = 0;
    while (at + 8 <= movie.size()) {
        const qint64 size = be32(movie.constData() + at);
        const QByteArray type = movie.mid(at + 4, 4);
        if (size < 8 || at + size > movie.size())
            break;
        if (type == "moof" && at > start) { // the header ends where the first fragment begins
            segments.push_back(movie.mid(start, at - start));
            start = at;
        }
        at += size;
        if (type == "mdat") {
            segments.push_back(movie.mid(start, at - start));
            start = at;
        }
    }
    return segments;
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int fragments = argc > 1 ? std::atoi(argv[1]) : 10;
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    if (fragments <= 0) {
        std::fprintf(stderr, "usage: %s [fragments] [folder]\n", argv[0]);
        return 2;
    }
    QTemporaryDir dir(base + "/bench_durable_writes-XXXXXX");
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }

    std::printf("Encoding %d s of a busy %dx%d screen with MovieWriter (fragments synced) in %s...\n",
                encodedSeconds, width, height, qPrintable(base));
    QList<VideoFrame> frames;
    for (int i = 0; i < distinctFrames; ++i)
        frames.append(screen(i));
    const QString folder = dir.filePath("recording");
    QDir().mkpath(folder);
    auto made = MovieWriter::create(folder, width, height, false);
    if (!made) {
        std::fprintf(stderr, "MovieWriter: %s\n", qPrintable(made.error().description()));
        return 1;
    }
    const qint64 origin = 1'000'000'000'000;
    const int count = encodedSeconds * fps;
    const double cpu0 = cpuSeconds(RUSAGE_SELF), wall0 = wallSeconds();
    for (int i = 0; i < count; ++i) {
        (*made)->waitUntilReady(std::chrono::seconds(10));
        (*made)->appendVideo(frames[i % distinctFrames],
                             MediaTime::fromNanoseconds(origin + qint64(i) * 1'000'000'000 / fps));
    }
    if (auto done = (*made)->finish(MediaTime::fromNanoseconds(origin + qint64(count) * 1'000'000'000 / fps));
        !done) {
        std::fprintf(stderr, "MovieWriter: %s\n", qPrintable(done.error().description()));
        return 1;
    }
    const double recordingCpu = (cpuSeconds(RUSAGE_SELF) - cpu0) / encodedSeconds;
    const double encodeWall = wallSeconds() - wall0;
    made->reset();

    QFile movieFile(RecordingStore::video(folder));
    if (!movieFile.open(QIODevice::ReadOnly))
        return 1;
    const std::vector<QByteArray> segments = segmentsOf(movieFile.readAll());
    if (segments.size() < 2) {
        std::fprintf(stderr, "the movie has no fragments\n");
        return 1;
    }
    double fragmentBytes = 0;
    for (size_t i = 1; i < segments.size(); ++i)
        fragmentBytes += double(segments[i].size());
    fragmentBytes /= double(segments.size() - 1);

    std::printf("Appending %d fragments, one every 2 s, each synced...\n", fragments);
    const QString replay = dir.filePath("replay.mp4");
    const int fd =
        ::open(QFile::encodeName(replay).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0)
        return 1;
    std::vector<double> syncWall, syncCpu, writeWall;
    for (int i = 0; i < fragments; ++i) {
        const QByteArray& segment = segments[1 + size_t(i) % (segments.size() - 1)];
        const double w0 = wallSeconds();
        if (::write(fd, segment.constData(), size_t(segment.size())) != segment.size())
            return 1;
        const double w1 = wallSeconds(), c1 = threadCpuSeconds();
        if (!syncData(fd, replay))
            return 1;
        syncWall.push_back(wallSeconds() - w1);
        syncCpu.push_back(threadCpuSeconds() - c1);
        writeWall.push_back(w1 - w0);
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(w0 + 2.0))));
    }
    ::close(fd);

    std::printf("Saving the record atomically with its folder synced, 10 times...\n");
    SavedRecording record;
    record.server = QUrl("https://global.example");
    record.id = "BenchRecording000000000";
    record.url = "https://global.example/r/BenchRecording000000000";
    record.width = width;
    record.height = height;
    record.surface = "monitor";
    record.createdAt = QDateTime::currentDateTimeUtc();
    record.key = SavedRecording::fingerprint("token");
    record.parts = {8.0, 16.0};
    const RecordingStore store(dir.path());
    std::vector<double> saveWall, saveCpu;
    for (int i = 0; i < 10; ++i) {
        record.duration = 5.0 * i;
        const double w0 = wallSeconds(), c0 = threadCpuSeconds();
        if (!store.save(record, folder))
            return 1;
        saveWall.push_back(wallSeconds() - w0);
        saveCpu.push_back(threadCpuSeconds() - c0);
    }

    const double syncCpuPerSecond = median(syncCpu) / 2.0 + median(saveCpu) / 5.0;
    std::printf("\nrecording (MovieWriter, 1080p, fragments synced): %.3f CPU s per movie s (%.1f s wall for "
                "%d s), fragments of %.0f kB on average\n",
                recordingCpu, encodeWall, encodedSeconds, fragmentBytes / 1000);
    std::printf("fragment append:  median %.2f ms wall\n", median(writeWall) * 1000);
    std::printf("fragment sync:    median %.2f ms wall, max %.2f ms; median %.3f ms CPU\n",
                median(syncWall) * 1000, *std::max_element(syncWall.begin(), syncWall.end()) * 1000,
                median(syncCpu) * 1000);
    std::printf(
        "record save:      median %.2f ms wall, max %.2f ms; median %.3f ms CPU (every 5 s, GUI thread)\n",
        median(saveWall) * 1000, *std::max_element(saveWall.begin(), saveWall.end()) * 1000,
        median(saveCpu) * 1000);
    std::printf(
        "syncing costs %.5f CPU s per movie s: %.3f%% of the recording's CPU time; the encoder thread "
        "waits %.2f%% of each 2 s fragment\n",
        syncCpuPerSecond, 100.0 * syncCpuPerSecond / recordingCpu, 100.0 * median(syncWall) / 2.0);
    return 0;
}
