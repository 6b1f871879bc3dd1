#pragma once

// Test movies made by the ffmpeg command from lavfi sources, so no binary fixture is needed.

#include "media/video_frame.h"

#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>
#include <vector>

namespace tamsel::test {

// Writes a fragmented MP4 of `seconds` (H.264 test picture, a fragment per second; with a sine
// tone as AAC unless `sound` is false), at a constant `kbps` when given. Answers false (with a
// warning) when ffmpeg fails.
bool makeFragmentedMovie(const QString& path, double seconds, bool sound = true,
                         const QString& size = "320x240", int kbps = 0);

// Runs a media tool and answers its standard output; none when it could not run or failed.
std::optional<QString> runTool(const QString& program, const QStringList& arguments);

// The duration in seconds that ffprobe reads from the file's packets; -1 when it cannot.
double probedDuration(const QString& path);

// True when ffmpeg decodes the whole file without a single error message.
bool decodesCleanly(const QString& path);

// ffprobe's streams of the file (-show_streams, JSON); empty when it cannot read it.
QJsonArray probedStreams(const QString& path);

// One packet as ffprobe reads it from the file.
struct ProbedPacket {
    int stream = 0;
    double pts = 0;      // seconds
    double duration = 0; // seconds
    bool key = false;
    qint64 pos = -1; // byte offset in the file
};
// Every packet of the file in file order; empty when ffprobe cannot read it.
QList<ProbedPacket> probedPackets(const QString& path);

// Each track's packets of the file, track after track in file order: "size,flags,MD5 of the bytes".
// Empty when ffprobe cannot read the file. Equal for a movie and its stream copy, which is what the
// service serves once a recording is complete.
QStringList packetPrints(const QString& path);

// One value per decoded frame, measured by an ffprobe lavfi graph such as
// "movie=PATH,signalstats" with the frame tag "lavfi.signalstats.YAVG": (seconds, value) pairs.
QList<std::pair<double, double>> measuredFrames(const QString& graph, const QString& tag);

// A top-level box of an MP4 file.
struct Mp4Box {
    QByteArray type;
    qint64 offset = 0;
    qint64 size = 0;
    qint64 end() const { return offset + size; }
};
// The top-level boxes of `bytes`, up to the first one that is cut short.
QList<Mp4Box> topLevelBoxes(const QByteArray& bytes);

// Screen-like test pictures, converted to frames the way the capture does (libyuv, BT.601).
// One colour everywhere:
VideoFrame solidFrame(int width, int height, quint8 red, quint8 green, quint8 blue);
// The left half black, the right half white:
VideoFrame halfBlackFrame(int width, int height);
// A busy screen that changes every frame (a gradient, text-like stripes and a moving bar):
VideoFrame movingFrame(int width, int height, int index);

// Y, U and V: of a colour (0xRRGGBB) as the capture converts it, of a frame's pixel, and whether
// two are alike within the rounding of scaling and conversion (8 levels each).
std::array<int, 3> yuvOf(quint32 rgb);
std::array<int, 3> yuvAt(const VideoFrame& frame, int x, int y);
bool near(const std::array<int, 3>& a, const std::array<int, 3>& b);

// `frames` samples of a sine of `hz` at `level`, starting at absolute sample `first` (48 kHz).
std::vector<float> sineTone(double hz, float level, qint64 frames, qint64 first = 0);

} // namespace tamsel::test
