/*
 * Makes and inspects test movies by running ffmpeg and ffprobe, and draws pictures and tones in
 * memory. Where a tool's standard output is wanted, runTool collects it and the caller parses the
 * JSON or CSV, falling back to an empty result or -1 when the tool failed. The drawn pictures go
 * through one helper that fills a BGRA buffer and converts it with VideoFrame::fromBGRA, so a
 * colour from yuvOf and a frame under test have seen the same conversion.
 */
#include "media.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tamsel::test {

// Not starting, running longer than two minutes, crashing and a non-zero exit code all count as
// failure. Standard error is used only for the warning.
std::optional<QString> runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(' ') << "failed:" << process.readAllStandardError();
        return std::nullopt;
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Builds the command in ffmpeg's order: inputs, then the options of the output, then its path. An
// option applies to the file that follows it, so moving one changes what it means.
bool makeFragmentedMovie(const QString& path, double seconds, bool sound, const QString& size, int kbps) {
    QStringList args{"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=30"};
    if (sound)
        args << "-f"
             << "lavfi"
             << "-i"
             << "sine=frequency=440:sample_rate=48000";
    // The lavfi sources never end, so -t sets the length. At 30 frames a second -g 30 gives a key
    // frame at least once a second, and frag_keyframe below begins a fragment at each. The test
    // source is RGB; yuv420p keeps the encoder from choosing a 4:4:4 profile.
    args << "-t" << QString::number(seconds) << "-c:v"
         << "libx264"
         << "-preset"
         << "ultrafast"
         << "-g"
         << "30"
         << "-pix_fmt"
         << "yuv420p";
    if (kbps > 0) {
        // Least, target and greatest rate are equal over a buffer of half a second: 800 gives 800k
        // with a buffer of 400k. nal-hrd=cbr pads the stream where the simple picture needs fewer
        // bits.
        const QString rate = QString::number(kbps) + "k";
        args << "-b:v" << rate << "-minrate" << rate << "-maxrate" << rate << "-bufsize"
             << QString::number(kbps / 2) + "k"
             << "-x264-params"
             << "nal-hrd=cbr";
    }
    if (sound)
        args << "-c:a"
             << "aac"
             << "-ac"
             << "1";
    // empty_moov writes the header up front without samples, and default_base_moof counts offsets
    // from each fragment's own start.
    args << "-movflags"
         << "+frag_keyframe+empty_moov+default_base_moof" << path;
    return runTool("ffmpeg", args).has_value();
}

double probedDuration(const QString& path) {
    // The end of the last video packet: what a player can show.
    const QString out = runTool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "packet=pts_time,duration_time", "-of", "csv=p=0", path})
                            .value_or(QString());
    // Stays -1 when no packet was listed. The maximum is taken because packets come in decoding
    // order, where the last need not be shown last. Lines "0.0,0.5" and "0.5,0.5" give 1.0.
    double end = -1;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(',');
        if (f.size() >= 2)
            end = std::max(end, f[0].toDouble() + f[1].toDouble());
    }
    return end;
}

// Does not use runTool, which drops standard error when the tool succeeds: ffmpeg can report
// broken data there and still exit with 0.
bool decodesCleanly(const QString& path) {
    QProcess process;
    process.start("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"});
    if (!process.waitForFinished(120'000))
        return false;
    // ffmpeg's own null output complains when two decoded pictures fall into one tick of the
    // frame rate it assumes (two pictures of ours less than 1/30 s apart): that is its rescaling,
    // not the movie, whose timestamps the MP4 muxer already held to strictly increasing.
    QByteArray errors;
    for (const QByteArray& line : process.readAllStandardError().split('\n')) {
        if (!line.isEmpty() && !line.contains("non monotonically increasing dts to muxer"))
            errors += line + '\n';
    }
    if (!errors.isEmpty())
        qWarning().noquote() << errors;
    return process.exitCode() == 0 && errors.isEmpty();
}

QJsonArray probedStreams(const QString& path) {
    const auto out = runTool("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path});
    return out ? QJsonDocument::fromJson(out->toUtf8()).object().value("streams").toArray() : QJsonArray();
}

QList<ProbedPacket> probedPackets(const QString& path) {
    const auto out =
        runTool("ffprobe", {"-v", "error", "-show_entries",
                            "packet=stream_index,pts_time,duration_time,flags,pos", "-of", "json", path});
    QList<ProbedPacket> packets;
    if (!out)
        return packets;
    for (const auto& v : QJsonDocument::fromJson(out->toUtf8()).object().value("packets").toArray()) {
        const QJsonObject p = v.toObject();
        packets.append({p.value("stream_index").toInt(), p.value("pts_time").toString().toDouble(),
                        p.value("duration_time").toString().toDouble(),
                        p.value("flags").toString().startsWith('K'), p.value("pos").toString().toLongLong()});
    }
    return packets;
}

QStringList packetPrints(const QString& path) {
    const auto out = runTool("ffprobe", {"-v", "error", "-show_data_hash", "MD5", "-show_entries",
                                         "packet=stream_index,size,flags,data_hash", "-of", "csv=p=0", path});
    if (!out)
        return {};
    QStringList lines = out->split(u'\n', Qt::SkipEmptyParts);
    // Interleaving may differ between two files with the same packets, so they are grouped by
    // track. The sort must be stable to keep each track's own order: 0,a then 1,b then 0,c becomes
    // 0,a then 0,c then 1,b. Indexes compare as text.
    std::stable_sort(lines.begin(), lines.end(), [](const QString& a, const QString& b) {
        return a.section(u',', 0, 0) < b.section(u',', 0, 0);
    });
    return lines;
}

// `tag` is used twice: to ask ffprobe for that frame tag alone and as the key in each frame's
// "tags" object. A frame without it gets the value 0.
QList<std::pair<double, double>> measuredFrames(const QString& graph, const QString& tag) {
    const auto out = runTool("ffprobe", {"-v", "error", "-f", "lavfi", "-i", graph, "-show_entries",
                                         "frame=pts_time:frame_tags=" + tag, "-of", "json"});
    QList<std::pair<double, double>> values;
    if (!out)
        return values;
    for (const auto& v : QJsonDocument::fromJson(out->toUtf8()).object().value("frames").toArray()) {
        const QJsonObject f = v.toObject();
        values.append({f.value("pts_time").toString().toDouble(),
                       f.value("tags").toObject().value(tag).toString().toDouble()});
    }
    return values;
}

// Each box begins with a four-byte big-endian size, which counts the header, and a four-byte type.
// Bytes 00 00 00 18 make a box of 24 bytes, and the next is looked for 24 bytes on.
QList<Mp4Box> topLevelBoxes(const QByteArray& bytes) {
    QList<Mp4Box> boxes;
    qint64 offset = 0;
    while (offset + 8 <= bytes.size()) {
        const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + offset);
        // Widened before shifting: a first byte of 0x80 or more would not fit a shifted int.
        const qint64 size = qint64(p[0]) << 24 | qint64(p[1]) << 16 | qint64(p[2]) << 8 | p[3];
        // A size below 8 cannot hold the header, and 0 would keep the loop on the same spot. The
        // special sizes 0 (to the end of the file) and 1 (a 64-bit size follows) therefore end the
        // list too.
        if (size < 8 || offset + size > bytes.size())
            break;
        boxes.append({bytes.mid(offset + 4, 4), offset, size});
        offset += size;
    }
    return boxes;
}

namespace {

// A BGRA picture drawn by `pixel(x, y)` (0xAARRGGBB), converted as the capture converts.
template <typename Pixel> VideoFrame drawn(int width, int height, Pixel pixel) {
    std::vector<quint32> bgra(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bgra[size_t(y) * size_t(width) + size_t(x)] = pixel(x, y); // little-endian: B, G, R, A
    return VideoFrame::fromBGRA(reinterpret_cast<const uchar*>(bgra.data()), qsizetype(width) * 4, width,
                                height);
}

} // namespace

VideoFrame solidFrame(int width, int height, quint8 red, quint8 green, quint8 blue) {
    // Opaque, with red highest: 0x12, 0x34, 0x56 become 0xff123456.
    const quint32 colour = 0xff000000u | quint32(red) << 16 | quint32(green) << 8 | blue;
    return drawn(width, height, [colour](int, int) { return colour; });
}

std::array<int, 3> yuvOf(quint32 rgb) {
    // Two by two pixels share one U and V pair, so this is the smallest picture with a full chroma
    // sample. The casts keep the low eight bits, and anything above 0xRRGGBB is dropped.
    const VideoFrame f = solidFrame(2, 2, quint8(rgb >> 16), quint8(rgb >> 8), quint8(rgb));
    return {f.y()[0], f.uv()[0], f.uv()[1]};
}

std::array<int, 3> yuvAt(const VideoFrame& frame, int x, int y) {
    // Chroma has half the resolution both ways, with U and V side by side. Pixel (5, 3) uses row 1
    // and bytes 4 and 5; halving x and then doubling it lands on a U.
    const uchar* uv = frame.uv() + (y / 2) * frame.uvStride() + (x / 2) * 2;
    return {frame.y()[y * frame.yStride() + x], uv[0], uv[1]};
}

bool near(const std::array<int, 3>& a, const std::array<int, 3>& b) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > 8)
            return false;
    return true;
}

VideoFrame halfBlackFrame(int width, int height) {
    return drawn(width, height, [width](int x, int) { return x < width / 2 ? 0xff000000u : 0xffffffffu; });
}

VideoFrame movingFrame(int width, int height, int index) {
    // The bar moves 8 pixels a frame and starts over at the left: at width 320, frame 39 has it at
    // 312, cut off by the edge, and frame 40 at 0.
    const int bar = (index * 8) % width;
    return drawn(width, height, [=](int x, int y) -> quint32 {
        if (x >= bar && x < bar + width / 10)
            return 0xffff4020u;
        // Every third band of 6 lines carries the stripes, 5 dark cells in 7, each 4 pixels wide.
        // Adding the index shifts them one cell to the left per frame.
        if ((y / 6) % 3 == 0 && (x / 4 + index) % 7 < 5)
            return 0xff202020u; // rows of "text" that scroll sideways
        // Blue rises by 5 a frame, so the background changes too and repeats only after 256
        // frames.
        const quint32 r = quint32(x * 255 / width), g = quint32(y * 255 / height),
                      b = quint32((index * 5) % 256);
        return 0xff000000u | r << 16 | g << 8 | b;
    });
}

// The phase comes from the absolute sample number, so consecutive blocks join without a jump: 480
// frames from 0 are continued by a call with `first` 480. At 1000 Hz a period is 48 samples, with
// the peak at sample 12.
std::vector<float> sineTone(double hz, float level, qint64 frames, qint64 first) {
    std::vector<float> samples(static_cast<size_t>(frames));
    for (qint64 i = 0; i < frames; ++i)
        samples[size_t(i)] = level * float(std::sin(2 * std::numbers::pi * hz * double(first + i) / 48000));
    return samples;
}

} // namespace tamsel::test
