// Figures of the viewers' movie step of tamsel-server: the time and peak memory of turning the
// recorder's fragmented MP4 into the progressive one, for 1 minute, 10 minutes and 1 hour of
// 1080p movie at 3.5 Mbit/s with a tone. Each run is a child process of its own, so its peak
// memory is its own. Prints figures; never passes or fails on them.
//
// Then, with tamsel-server beside (../server/tamsel-server), the service's answers to other
// clients (5 MiB part uploads, metadata requests) alone and while it makes the longest movie.
//
// Usage: bench_final_movie [MINUTES...]     (default: 1 10 60)
//        bench_final_movie --file MOVIE     (one run on a movie of your own; it is replaced)

#include "service_client.h"
#include "store/final_movie.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Ten seconds of 1080p at 3.5 Mbit/s with a tone, in the recorder's layout.
bool makeSegment(const QString& path) {
    // The pictures and the tone are generated by FFmpeg's lavfi sources, so no input file is
    // needed. With -g 60 at 30 frames a second, key frames are at most 2 s apart, the same span as
    // the -frag_duration of 2000000 microseconds.
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-y",
                            "-loglevel",
                            "error",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc2=size=1920x1080:rate=30:duration=10",
                            "-f",
                            "lavfi",
                            "-i",
                            "sine=frequency=440:sample_rate=48000:duration=10",
                            "-c:v",
                            "libx264",
                            "-preset",
                            "ultrafast",
                            "-b:v",
                            "3500k",
                            "-maxrate",
                            "3500k",
                            "-bufsize",
                            "1750k",
                            "-g",
                            "60",
                            "-pix_fmt",
                            "yuv420p",
                            "-c:a",
                            "aac",
                            "-ac",
                            "1",
                            "-frag_duration",
                            "2000000",
                            "-movflags",
                            "+empty_moov+default_base_moof+skip_trailer",
                            path});
    // The -1 waits without a time limit. A program that cannot be started also gives false here,
    // so main's one message covers a missing ffmpeg too.
    return ffmpeg.waitForFinished(-1) && ffmpeg.exitCode() == 0;
}

// `minutes` of movie: the segment's packets over and over, each round later by its length, written
// as the recorder writes (a fragment every 2 s, no index).
bool repeatSegment(const QString& segment, const QString& path, int minutes) {
    // Works in two passes over the same input: the first reads every packet only to find how long
    // a round lasts, the second rewinds for each round and copies the packets with shifted times.
    // Nothing is encoded again.
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, segment.toLocal8Bit().constData(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(in, nullptr) < 0)
        return false;
    // Each round starts after the longest track of the one before has ended.
    double round = 0;
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(in, p) >= 0) {
        const AVRational tb = in->streams[p->stream_index]->time_base;
        // Times are in ticks of the packet's own stream, so they become seconds before tracks are
        // compared. If the video ended at 10.000 s and the audio at 10.005 s, a round would be
        // 10.005 s, and neither track would overlap itself at a join.
        round = std::max(round, double(p->pts + p->duration) * av_q2d(tb));
        av_packet_unref(p);
    }
    AVFormatContext* out = nullptr;
    avformat_alloc_output_context2(&out, nullptr, "mp4", path.toLocal8Bit().constData());
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* s = avformat_new_stream(out, nullptr);
        avcodec_parameters_copy(s->codecpar, in->streams[i]->codecpar);
        // A zero tag lets the MP4 muxer choose its own for the codec, rather than being held to
        // the input's.
        s->codecpar->codec_tag = 0;
        // Only a wish: avformat_write_header may pick another time base, which is why each packet
        // is rescaled below.
        s->time_base = in->streams[i]->time_base;
    }
    avio_open(&out->pb, path.toLocal8Bit().constData(), AVIO_FLAG_WRITE);
    AVDictionary* options = nullptr;
    // frag_keyframe starts a fragment at each video key frame, so the fragments' length follows
    // from the -g value in makeSegment.
    av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+default_base_moof+skip_trailer", 0);
    bool ok = avformat_write_header(out, &options) >= 0;
    av_dict_free(&options);
    // The segment is ten seconds long, so six rounds make a minute: 10 minutes take 60 rounds.
    for (int r = 0; ok && r < minutes * 6; ++r) {
        // The measuring pass, and then each round, leaves the input at its end; without this
        // rewind the next read would return nothing.
        av_seek_frame(in, -1, 0, AVSEEK_FLAG_BACKWARD);
        while (av_read_frame(in, p) >= 0) {
            const AVRational tb = in->streams[p->stream_index]->time_base;
            // Seconds divided by seconds per tick gives ticks: round 3 of 10 s at a time base of
            // 1/48000 shifts by 1440000. It is computed afresh from r, so the fraction cut off
            // stays below one tick instead of adding up over the rounds.
            const int64_t shift = int64_t(r * round / av_q2d(tb));
            // AV_NOPTS_VALUE marks a missing time; adding to it would turn it into a real but
            // meaningless one.
            if (p->pts != AV_NOPTS_VALUE)
                p->pts += shift;
            if (p->dts != AV_NOPTS_VALUE)
                p->dts += shift;
            p->pos = -1;
            av_packet_rescale_ts(p, tb, out->streams[p->stream_index]->time_base);
            // This call takes over the packet's data and leaves p blank, so unlike the first pass
            // this loop needs no av_packet_unref.
            if (av_interleaved_write_frame(out, p) < 0) {
                ok = false;
                break;
            }
        }
    }
    av_packet_free(&p);
    // The trailer may only be written after a successful header, which the test of ok ensures. It
    // also writes out packets still held back for interleaving.
    ok = ok && av_write_trailer(out) >= 0;
    // avformat_free_context does not close the file, so this has to come first, while out still
    // holds it.
    avio_closep(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
    return ok;
}

// One run in a child process: seconds and peak resident memory (MiB); false when it failed.
bool measure(const QString& movie, double* seconds, double* peakMiB) {
    QElapsedTimer clock;
    clock.start();
    const pid_t child = fork();
    if (child == 0) {
        const auto made = tamsel::server::makeFinalMovie(movie);
        if (!made)
            std::fprintf(stderr, "  failed: %s\n", qPrintable(made.error().description()));
        else
            std::fprintf(stderr, "  %lld packets, %.3f s long (the upload's packets span %.3f s)\n",
                         static_cast<long long>(made->packets), made->duration, made->sourceDuration);
        // The child must end here, or it would carry on through main's loop as a second benchmark.
        // _exit also leaves its copy of stdout's buffer unflushed; otherwise headings still
        // waiting there would be printed twice when the output goes to a pipe.
        _exit(made ? 0 : 1);
    }
    int status = 0;
    // Linux reports ru_maxrss in KiB, hence the division by 1024 below.
    rusage usage{};
    // wait4 gives the usage of this one child. RUSAGE_CHILDREN would give the largest peak of all
    // children waited for, the ffmpeg run included.
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return false;
    *seconds = double(clock.nsecsElapsed()) / 1e9;
    *peakMiB = double(usage.ru_maxrss) / 1024.0;
    // A child ended by a signal counts as failed too. The figures are already set by then, so the
    // caller can print them beside its FAILED mark.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr qint64 partBytes = 5242880;

struct Service {
    double partMBs = 0;    // 5 MiB parts, one after another
    double metadataMs = 0; // GET /api/recordings/{id}
};

// Sends its requests one at a time, on a recording of its own that it never completes.
// measureService calls it twice with the same part, so the two results differ only in what else
// the service is doing.
Service serviceFigures(ServiceClient& client, const QByteArray& part) {
    Service figures;
    const QString id = client.startRecording();
    const int parts = 30;
    QElapsedTimer clock;
    clock.start();
    for (int n = 1; n <= parts; ++n)
        ServiceClient::wait(client.putPart(id, n, part));
    // MB here means a million bytes: 30 parts are 157286400 bytes, so 1.5 s would give about 105
    // MB/s.
    figures.partMBs = parts * partBytes / (clock.nsecsElapsed() / 1e9) / 1e6;
    const int asks = 50;
    clock.restart();
    for (int i = 0; i < asks; ++i)
        client.state(id);
    figures.metadataMs = clock.nsecsElapsed() / 1e6 / asks;
    return figures;
}

// The service's answers to others while it makes the viewers' movie of `movie`.
int measureService(const QString& program, const QString& movie, int minutes) {
    // Declared before the server's process, so the data directory is removed only after that
    // process object is gone.
    QTemporaryDir dir;
    const QString data = dir.filePath("data");
    QProcess server;
    const auto service = startService(server, program, data);
    if (!service)
        return 1;
    ServiceClient client(*service);
    QByteArray part(partBytes, Qt::Uninitialized);
    // fillRange counts 32-bit words, so partBytes must stay a multiple of 4 or the last bytes
    // would remain uninitialised.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(part.data()), partBytes / 4);

    const Service alone = serviceFigures(client, part);

    const QString id = client.startRecording();
    QFile file(movie);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    int parts = 0;
    // Part numbers start at 1, so after the loop parts is also the count that complete needs. The
    // last part may be shorter than the others.
    while (!file.atEnd())
        ServiceClient::wait(client.putPart(id, ++parts, file.read(partBytes)));
    QElapsedTimer clock;
    clock.start();
    // The reply is not waited for yet, so that the other client's requests run while the service
    // works on the completion.
    QNetworkReply* completing = client.complete(id, parts, minutes * 60.0);
    const Service during = serviceFigures(client, part);
    QByteArray answer;
    ServiceClient::wait(completing, &answer);
    const double answered = clock.nsecsElapsed() / 1e9;
    const QString answeredState = QJsonDocument::fromJson(answer).object().value(u"state").toString();
    // Any state other than "processing" ends the wait. The local event loop pauses for 200 ms
    // while Qt's events are still handled, which a plain sleep would hold up; the time measured is
    // therefore coarse by about that much.
    while (client.state(id) == u"processing") {
        QEventLoop loop;
        QTimer::singleShot(200, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double finished = clock.nsecsElapsed() / 1e9;
    std::printf("tamsel-server, %d min of movie (%d parts): completion answered after %.1f s (\"%s\"), "
                "\"finished\" after %.1f s\n",
                minutes, parts, answered, qPrintable(answeredState), finished);
    std::printf("  other clients, alone:                 parts %4.0f MB/s, metadata %5.2f ms\n",
                alone.partMBs, alone.metadataMs);
    std::printf("  other clients, while the movie is made: parts %4.0f MB/s, metadata %5.2f ms\n",
                during.partMBs, during.metadataMs);
    server.kill();
    server.waitForFinished();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == "--file") {
        double seconds = 0, peak = 0;
        // Taken before the run, because measure replaces the file and the speed refers to the
        // input's size.
        const qint64 bytes = QFileInfo(args[1]).size();
        const bool ok = measure(args[1], &seconds, &peak);
        std::printf("%s: %.1f MB in %.2f s (%.0f MB/s), peak memory %.1f MiB%s\n", qPrintable(args[1]),
                    bytes / 1e6, seconds, bytes / 1e6 / seconds, peak, ok ? "" : "  FAILED");
        return ok ? 0 : 1;
    }
    QList<int> minutes;
    for (const auto& a : args)
        minutes << a.toInt();
    if (minutes.isEmpty())
        minutes = {1, 10, 60};

    QTemporaryDir dir;
    const QString segment = dir.filePath("segment.mp4");
    if (!makeSegment(segment)) {
        std::fprintf(stderr, "bench_final_movie: ffmpeg could not make the test movie\n");
        return 1;
    }
    std::printf("The viewers' movie of 1080p at 3.5 Mbit/s (stream copy to a progressive MP4, index first, "
                "then read back and checked):\n");
    for (const int m : minutes) {
        const QString movie = dir.filePath(QStringLiteral("movie-%1.mp4").arg(m));
        if (!repeatSegment(segment, movie, m)) {
            std::fprintf(stderr, "bench_final_movie: could not make %d minutes of movie\n", m);
            return 1;
        }
        const qint64 bytes = QFileInfo(movie).size();
        double seconds = 0, peak = 0;
        // A failed run is marked in its line and the remaining lengths are still measured; the
        // exit code does not change.
        const bool ok = measure(movie, &seconds, &peak);
        std::printf(
            "  %3d min: %7.1f MB in %6.2f s (%4.0f MB/s, %5.0fx real time), peak memory %6.1f MiB%s\n", m,
            bytes / 1e6, seconds, bytes / 1e6 / seconds, m * 60 / seconds, peak, ok ? "" : "  FAILED");
        // The last movie is kept because measureService uploads it. The others go at once, so that
        // the long ones do not pile up on the disk.
        if (m != minutes.last())
            QFile::remove(movie);
    }

    // Relative to the benchmark's own program, so the directory it is started from does not
    // matter.
    const QString server =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../server/tamsel-server");
    // Without a server program there, this part is left out and the benchmark still ends with 0.
    if (QFileInfo::exists(server))
        return measureService(server, dir.filePath(QStringLiteral("movie-%1.mp4").arg(minutes.last())),
                              minutes.last());
    return 0;
}
