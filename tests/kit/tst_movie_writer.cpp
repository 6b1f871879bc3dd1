// The movie writer on real encoders: recordings driven as the capture and the recorder drive
// them (synthetic frames, sine tones), the files read back with ffprobe and ffmpeg.

#include "engine/movie_writer.h"
#include "media.h"
#include "media/movie_file.h"
#include "storage/recording_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/resource.h>

using namespace tamsel;

namespace {

constexpr qint64 ns = 1'000'000'000;
constexpr double frameSeconds = 1.0 / 30;
// Permissions 0600, as QFile reports them to their owner.
constexpr QFile::Permissions ownerOnly =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;

// Source times on the host clock, which is far from zero: `seconds` after an arbitrary instant.
qint64 nanos(double seconds) {
    return std::llround(seconds * ns);
}
MediaTime at(qint64 nanoseconds) {
    return MediaTime::fromNanoseconds(5000 * ns + nanoseconds);
}
MediaTime at(double seconds) {
    return at(nanos(seconds));
}

// A recording as the capture and the recorder drive it, in source seconds from 0: frames, the
// 0.1 s tick, sound in 10 ms buffers, pauses, and the stop.
struct Script {
    int width = 320;
    int height = 240;
    double stop = 0;
    double firstFrame = 0;
    double framesUntil = -1; // new frames stop here (exclusive); -1: at the stop
    double framesPerSecond = 30;
    std::function<VideoFrame(int index, double t)> frame;
    QList<std::pair<double, double>> soundSpans;                        // [from, to) with sound buffers
    std::function<std::vector<float>(qint64 first, int count)> samples; // by source sample at 48 kHz
    QList<std::pair<double, double>> pauses;                            // pause, resume (-1: none)
};

// The folder of one recording, its writer and what onSegment saw.
struct Recording {
    QTemporaryDir dir;
    std::unique_ptr<MovieWriter> writer;
    std::mutex lock;
    QList<qint64> segmentEnds; // guarded by lock: the file's size at each onSegment
    std::optional<Result<double>> finished;

    QString video() const { return RecordingStore::video(dir.path()); }
    QString audio() const { return RecordingStore::audio(dir.path()); }
    QString poster() const { return RecordingStore::poster(dir.path()); }
    QList<qint64> ends() {
        std::lock_guard guard(lock);
        return segmentEnds;
    }

    bool open(int width, int height, bool sound) {
        auto made = MovieWriter::create(dir.path(), width, height, sound);
        if (!made) {
            qWarning().noquote() << made.error().description();
            return false;
        }
        writer = std::move(*made);
        writer->setOnSegment([this] {
            const qint64 size = QFileInfo(video()).size();
            std::lock_guard guard(lock);
            segmentEnds.append(size);
        });
        return true;
    }

    // Plays `script` into the writer and finishes it at the stop.
    void play(const Script& s) {
        struct Event {
            qint64 t;
            int order; // at the same instant: pause/resume, frame, sound, tick
            int kind;
            qint64 index;
        };
        enum { Pause, Resume, Frame, Sound, Tick };
        QList<Event> events;
        const qint64 framesUntil = nanos(s.framesUntil < 0 ? s.stop : s.framesUntil);
        for (qint64 i = 0;; ++i) {
            const qint64 t = nanos(s.firstFrame) + std::llround(double(i) * ns / s.framesPerSecond);
            if (t >= framesUntil)
                break;
            events.append({t, 1, Frame, i});
        }
        for (qint64 k = 1; nanos(k * 0.1) < nanos(s.stop); ++k)
            events.append({nanos(k * 0.1), 3, Tick, k});
        for (const auto& [from, to] : s.soundSpans)
            for (qint64 j = std::llround(from * 100); j < std::llround(to * 100); ++j)
                events.append({j * ns / 100, 2, Sound, j});
        for (const auto& [pause, resume] : s.pauses) {
            events.append({nanos(pause), 0, Pause, 0});
            if (resume >= 0)
                events.append({nanos(resume), 0, Resume, 0});
        }
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
            return std::tie(a.t, a.order) < std::tie(b.t, b.order);
        });
        for (const Event& e : events) {
            // Faster than real time, but never so fast that the encoder drops anything.
            writer->waitUntilReady(std::chrono::seconds(10));
            switch (e.kind) {
            case Frame:
                writer->appendVideo(s.frame(int(e.index), double(e.t) / ns), at(e.t));
                break;
            case Sound:
                writer->appendAudio(s.samples(e.index * 480, 480), at(e.t));
                break;
            case Tick:
                writer->tick(at(e.t));
                break;
            case Pause:
                writer->pause(at(e.t));
                break;
            case Resume:
                writer->resume(at(e.t));
                break;
            }
        }
        writer->ensurePoster();
        finished = writer->finish(at(s.stop));
    }
};

VideoFrame moving(const Script& s, int index) {
    return test::movingFrame(s.width, s.height, index);
}

// A tone with a little noise in it, so that the encoders have something to spend bits on.
std::vector<float> toneWithNoise(qint64 first, int count) {
    auto samples = test::sineTone(440, 0.3f, count, first);
    quint32 seed = quint32(first) * 2654435761u + 1;
    for (float& s : samples) {
        seed = seed * 1664525u + 1013904223u;
        s += float(int(seed >> 16) - 32768) / 32768.0f * 0.05f;
    }
    return samples;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject stream(const QJsonArray& streams, const QString& type) {
    for (const auto& s : streams)
        if (s.toObject().value("codec_type").toString() == type)
            return s.toObject();
    return {};
}

QList<test::ProbedPacket> packetsOf(const QList<test::ProbedPacket>& all, int stream) {
    QList<test::ProbedPacket> out;
    for (const auto& p : all)
        if (p.stream == stream)
            out.append(p);
    return out;
}

// Where the end of a track lies: the end of its last packet.
double trackEnd(const QList<test::ProbedPacket>& packets) {
    double end = 0;
    for (const auto& p : packets)
        end = std::max(end, p.pts + p.duration);
    return end;
}

// The first time at which a per-frame measure passes `threshold`; -1 if it never does.
double onset(const QList<std::pair<double, double>>& values, double threshold) {
    for (const auto& [t, v] : values)
        if (v > threshold)
            return t;
    return -1;
}

QList<std::pair<double, double>> loudness(const QString& path) {
    // Peak level in dB over every millisecond of the decoded sound.
    return test::measuredFrames("amovie=" + path + ",asetnsamples=n=48:p=0,astats=metadata=1:reset=1",
                                "lavfi.astats.Overall.Peak_level");
}

// The first time the decoded sound, played sample after sample from the track's start as a
// player plays it, rises above `level`; -1 if never.
double soundOnset(const QString& path, float level) {
    QProcess p;
    p.start("ffmpeg",
            {"-v", "error", "-i", path, "-map", "0:a", "-f", "f32le", "-ac", "1", "-ar", "48000", "-"});
    p.waitForFinished(60'000);
    const QByteArray raw = p.readAllStandardOutput();
    const auto* samples = reinterpret_cast<const float*>(raw.constData());
    const double start = packetsOf(test::probedPackets(path), 1).value(0).pts;
    for (qsizetype i = 0; i < raw.size() / 4; ++i)
        if (std::abs(samples[i]) > level)
            return start + double(i) / 48000;
    return -1;
}

QList<std::pair<double, double>> brightness(const QString& path) {
    return test::measuredFrames("movie=" + path + ",signalstats", "lavfi.signalstats.YAVG");
}

// Mean luma of the left and right quarters of a decoded JPEG, as full-range grey.
std::pair<double, double> posterSides(const QString& path, int width, int height) {
    QProcess p;
    p.start("ffmpeg", {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    p.waitForFinished(60'000);
    const QByteArray grey = p.readAllStandardOutput();
    if (grey.size() != qsizetype(width) * height)
        return {-1, -1};
    double left = 0, right = 0;
    qint64 n = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 4; ++x, ++n) {
            left += quint8(grey[y * width + x]);
            right += quint8(grey[y * width + width - 1 - x]);
        }
    return {left / n, right / n};
}

} // namespace

Q_DECLARE_METATYPE(QList<double>)

class TestMovieWriter : public QObject {
    Q_OBJECT

    // 7.5 s of a busy 320 x 240 screen with sound, shared by the tests of the file's form.
    Recording m_standard;
    Script m_standardScript;

private slots:
    void initTestCase() {
        if (!test::runTool("ffprobe", {"-version"}))
            QSKIP("ffprobe is not available");
        Script& s = m_standardScript;
        s.stop = 7.5;
        s.frame = [&s](int i, double) { return moving(s, i); };
        s.soundSpans = {{0, 7.5}};
        s.samples = toneWithNoise;
        QVERIFY(m_standard.open(s.width, s.height, true));
        m_standard.play(s);
        QVERIFY(m_standard.finished && *m_standard.finished);
        QCOMPARE(**m_standard.finished, 7.5);
    }

    void fileIsTheSegments() {
        // recording.mp4 is the initialization segment and then whole media segments, exactly as
        // onSegment announced them, and nothing else.
        const QByteArray bytes = readAll(m_standard.video());
        const QList<qint64> ends = m_standard.ends();
        QVERIFY(ends.size() >= 5); // header + 4 segments of 2 s or less
        QCOMPARE(ends.last(), bytes.size());
        QCOMPARE(QFile::permissions(m_standard.video()) & 0x7777, ownerOnly);

        const auto boxes = test::topLevelBoxes(bytes);
        QCOMPARE(boxes.last().end(), bytes.size());
        QSet<qint64> boundaries;
        for (const auto& b : boxes)
            boundaries.insert(b.offset);
        QCOMPARE(boxes[0].type, QByteArray("ftyp"));
        QCOMPARE(boxes[1].type, QByteArray("moov"));
        QCOMPARE(ends[0], boxes[1].end()); // the header alone, no samples
        for (int i = 1; i < ends.size(); ++i) {
            QVERIFY(ends[i] > ends[i - 1]);
            QVERIFY2(boundaries.contains(ends[i - 1]), "a segment does not begin on a box");
            QCOMPARE(bytes.mid(ends[i - 1] + 4, 4), QByteArray("moof"));
        }
    }

    void segmentsBeginWithKeyFrames() {
        const QList<qint64> ends = m_standard.ends();
        const auto video = packetsOf(test::probedPackets(m_standard.video()), 0);
        QVERIFY(video.size() >= 220);
        // The first picture of every segment is a key frame, at 0, 2, 4, 6 s.
        QList<double> starts;
        for (int i = 1; i < ends.size(); ++i) {
            for (const auto& p : video) {
                if (p.pos >= ends[i - 1] && p.pos < ends[i]) {
                    QVERIFY2(p.key,
                             qPrintable(
                                 QString("segment %1 begins with a picture that is not a key frame").arg(i)));
                    starts.append(p.pts);
                    break;
                }
            }
        }
        QCOMPARE(starts.size(), ends.size() - 1);
        for (int i = 0; i < starts.size(); ++i)
            QVERIFY2(qAbs(starts[i] - 2.0 * i) < 1e-3, qPrintable(QString::number(starts[i])));
        // Key frames at most 2 s apart in movie time.
        double lastKey = 0;
        for (const auto& p : video) {
            if (p.key) {
                QVERIFY2(p.pts - lastKey <= 2.0 + 1e-6, qPrintable(QString::number(p.pts)));
                lastKey = p.pts;
            }
        }
        QVERIFY(trackEnd(video) - lastKey <= 2.0 + 1e-6);
    }

    void prefixesPlayAlone_data() {
        QTest::addColumn<int>("segments"); // media segments after the header
        QTest::newRow("first") << 1;
        QTest::newRow("first two") << 2;
        QTest::newRow("all but the last") << -1;
    }

    void prefixesPlayAlone() {
        // What the uploader has sent at any moment is a movie of its own.
        QFETCH(int, segments);
        const QList<qint64> ends = m_standard.ends();
        const int n = segments < 0 ? int(ends.size()) - 2 : segments;
        const QString path = m_standard.dir.filePath(QString("prefix-%1.mp4").arg(n));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(readAll(m_standard.video()).left(ends[n]));
        f.close();
        QVERIFY(test::decodesCleanly(path));
        const double expected = 2.0 * n;
        const double probed = test::probedDuration(path);
        QVERIFY2(qAbs(probed - expected) < 1e-3, qPrintable(QString::number(probed)));
        const auto measured = MovieFile::duration(path);
        QVERIFY(measured);
        QVERIFY2(*measured >= expected - 0.1, qPrintable(QString::number(*measured)));
    }

    // The writer knows how far each stretch of its file holds a whole movie (what the recorder
    // keeps for the parts the service acknowledged), and a repair after a crash keeps all of a
    // whole movie and its audio copy: the samples' checks find nothing wrong with our own output.
    void wholeStretchesAndRepair() {
        const QList<qint64> ends = m_standard.ends();
        QVERIFY(ends.size() >= 5);
        for (int n = 1; n < ends.size(); ++n) {
            QCOMPARE(m_standard.writer->wholeUntil(ends[n]), std::min(2.0 * n, 7.5));
            QCOMPARE(m_standard.writer->wholeUntil(ends[n] - 1), 2.0 * (n - 1));
        }
        QCOMPARE(*MovieFile::playablePrefix(m_standard.video()), QFileInfo(m_standard.video()).size());
        for (const QString& file : {m_standard.video(), m_standard.audio()}) {
            const QString copy = m_standard.dir.filePath("repaired-" + QFileInfo(file).fileName());
            QFile::remove(copy);
            QVERIFY(QFile::copy(file, copy));
            const auto kept = MovieFile::repair(copy);
            QVERIFY(kept);
            QVERIFY2(qAbs(*kept - 7.5) < 0.03, qPrintable(file + ": " + QString::number(*kept)));
        }
    }

    void tracks() {
        const QJsonArray streams = test::probedStreams(m_standard.video());
        QCOMPARE(streams.size(), 2);
        const QJsonObject v = stream(streams, "video");
        QCOMPARE(v.value("codec_name").toString(), QString("h264"));
        QCOMPARE(v.value("profile").toString(), QString("High"));
        QCOMPARE(v.value("width").toInt(), 320);
        QCOMPARE(v.value("height").toInt(), 240);
        QCOMPARE(v.value("has_b_frames").toInt(), 0);
        QCOMPARE(v.value("pix_fmt").toString(), QString("yuv420p"));
        // The tags say what libyuv did: BT.601 matrix, video range, sRGB screen colours.
        QCOMPARE(v.value("color_range").toString(), QString("tv"));
        QCOMPARE(v.value("color_space").toString(), QString("smpte170m"));
        QCOMPARE(v.value("color_primaries").toString(), QString("bt709"));
        QCOMPARE(v.value("color_transfer").toString(), QString("iec61966-2-1"));

        const QJsonObject a = stream(streams, "audio");
        QCOMPARE(a.value("codec_name").toString(), QString("aac"));
        QCOMPARE(a.value("profile").toString(), QString("LC"));
        QCOMPARE(a.value("codec_tag_string").toString(), QString("mp4a"));
        QCOMPARE(a.value("sample_rate").toString(), QString("48000"));
        QCOMPARE(a.value("channels").toInt(), 1);
        const int rate = a.value("bit_rate").toString().toInt();
        QVERIFY2(rate > 100000 && rate < 140000, QByteArray::number(rate));

        // Both tracks run from 0 to the end.
        const auto all = test::probedPackets(m_standard.video());
        const auto video = packetsOf(all, 0), audio = packetsOf(all, 1);
        QCOMPARE(video.first().pts, 0.0);
        QCOMPARE(audio.first().pts, 0.0);
        QVERIFY(qAbs(trackEnd(video) - 7.5) < 1e-3);
        QVERIFY2(qAbs(trackEnd(audio) - 7.5) < 0.03, qPrintable(QString::number(trackEnd(audio))));
        QVERIFY(test::decodesCleanly(m_standard.video()));
    }

    void audioCopy() {
        const QString path = m_standard.audio();
        QCOMPARE(QFile::permissions(path) & 0x7777, ownerOnly);
        const QJsonObject a = stream(test::probedStreams(path), "audio");
        QCOMPARE(a.value("codec_name").toString(), QString("aac"));
        QCOMPARE(a.value("sample_rate").toString(), QString("48000"));
        QCOMPARE(a.value("channels").toInt(), 1);
        const int rate = a.value("bit_rate").toString().toInt();
        QVERIFY2(rate > 24000 && rate < 40000, QByteArray::number(rate));
        // An M4A in fragments of 5 s: 7.5 s make two.
        const QByteArray bytes = readAll(path);
        QCOMPARE(bytes.mid(8, 4), QByteArray("M4A "));
        int fragments = 0;
        for (const auto& b : test::topLevelBoxes(bytes))
            fragments += b.type == "moof";
        QCOMPARE(fragments, 2);
        QVERIFY(test::decodesCleanly(path));
        const double end = trackEnd(test::probedPackets(path));
        QVERIFY2(qAbs(end - 7.5) < 0.03, qPrintable(QString::number(end)));
    }

    void audioCopyReachesTheDiskAsItGoes() {
        // A writer killed mid-recording leaves every whole 5 s fragment of audio.m4a on disk.
        Recording r;
        QVERIFY(r.open(64, 64, true));
        r.writer->appendVideo(test::solidFrame(64, 64, 0, 0, 0), at(0.0));
        for (int j = 0; j < 1150; ++j) {
            r.writer->waitUntilReady(std::chrono::seconds(10)); // faster than real time
            r.writer->appendAudio(toneWithNoise(j * 480, 480), at(j * 0.01));
        }
        // 11.5 s of sound: the mixer has handed out 11 s, the copy has cut at 5 and 10 s.
        const auto fragmentBoxes = [&] {
            int boxes = 0;
            for (const auto& b : test::topLevelBoxes(readAll(r.audio())))
                boxes += b.type == "moof" || b.type == "mdat";
            return boxes;
        };
        QTRY_COMPARE_WITH_TIMEOUT(fragmentBoxes(), 4, 10000);
        const QString copy = r.dir.filePath("killed.m4a");
        QVERIFY(QFile::copy(r.audio(), copy));
        QVERIFY(test::decodesCleanly(copy));
        const double end = trackEnd(test::probedPackets(copy));
        QVERIFY2(end > 9.9 && end < 10.1, qPrintable(QString::number(end)));
        r.writer->cancel();
    }

    void configuredForTheSize_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("bitRate");
        QTest::newRow("1920 x 1080") << 1920 << 1080 << 3500000;
        QTest::newRow("1280 x 720") << 1280 << 720 << 1555555;
        QTest::newRow("640 x 360") << 640 << 360 << 1000000;
        QTest::newRow("2 x 2") << 2 << 2 << 1000000;
        QTest::newRow("2560 x 1600, clamped") << 2560 << 1600 << 3500000;
    }

    void configuredForTheSize() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, bitRate);
        QCOMPARE(MovieWriter::videoBitRate(width, height), qint64(bitRate));
        if (width * height > 2073600)
            return; // the formula is enough; no need to encode more pixels
        Recording r;
        QVERIFY(r.open(width, height, false));
        Script s;
        s.width = width;
        s.height = height;
        s.stop = 0.5;
        s.framesPerSecond = 10;
        s.frame = [&s](int i, double) { return moving(s, i); };
        r.play(s);
        QVERIFY(r.finished && *r.finished);
        // The encoder's own record of its settings, in the stream.
        const QByteArray bytes = readAll(r.video());
        const int kbps = bitRate / 1000, maxKbps = 2 * bitRate / 1000;
        for (const QByteArray& setting : {QByteArray("bframes=0"), QByteArray("rc=abr"),
                                          QByteArray("bitrate=") + QByteArray::number(kbps) + ' ',
                                          QByteArray("vbv_maxrate=") + QByteArray::number(maxKbps) + ' ',
                                          QByteArray("vbv_bufsize=") + QByteArray::number(maxKbps) + ' '})
            QVERIFY2(bytes.contains(setting), setting.constData());
        const QJsonObject v = stream(test::probedStreams(r.video()), "video");
        QCOMPARE(v.value("profile").toString(), QString("High"));
        QCOMPARE(v.value("width").toInt(), width);
        QCOMPARE(v.value("height").toInt(), height);
        QVERIFY(test::decodesCleanly(r.video()));
    }

    void refusesToStart_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("sound");
        QTest::addColumn<QString>("obstacle"); // what the folder holds, or "missing"
        QTest::addColumn<bool>("fileError");
        QTest::newRow("odd width") << 321 << 240 << false << QString() << false;
        QTest::newRow("no pixels") << 0 << 0 << false << QString() << false;
        QTest::newRow("no folder") << 320 << 240 << false << QString("missing") << true;
        QTest::newRow("audio.m4a is a folder") << 320 << 240 << true << QString("audio.m4a") << true;
    }

    void refusesToStart() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(bool, sound);
        QFETCH(QString, obstacle);
        QFETCH(bool, fileError);
        QTemporaryDir dir;
        QString folder = dir.path();
        if (obstacle == "missing")
            folder = dir.filePath("gone");
        else if (!obstacle.isEmpty())
            QVERIFY(QDir(folder).mkdir(obstacle));
        const auto writer = MovieWriter::create(folder, width, height, sound);
        QVERIFY(!writer);
        const SystemError* error = writer.error().system();
        QVERIFY(error);
        QCOMPARE(error->domain, fileError ? SystemError::Domain::File : SystemError::Domain::Media);
    }

    void stillScreen() {
        // One frame, then nothing: the tick repeats it every half second, key frames still come
        // every 2 s, and so do the segments.
        Recording r;
        QVERIFY(r.open(320, 240, false));
        Script s;
        s.stop = 9.0;
        s.framesUntil = 0.01;
        s.frame = [](int, double) { return test::halfBlackFrame(320, 240); };
        r.play(s);
        QVERIFY(r.finished && *r.finished);
        QCOMPARE(**r.finished, 9.0);

        const auto video = packetsOf(test::probedPackets(r.video()), 0);
        QVERIFY(video.size() >= 16);
        for (int i = 1; i < video.size() - 1; ++i) {
            const double gap = video[i].pts - video[i - 1].pts;
            QVERIFY2(gap > 0 && gap <= 0.6 + 1e-6, qPrintable(QString::number(gap)));
        }
        // The last picture is a repeat one frame before the end.
        QVERIFY(qAbs(video.last().pts - (9.0 - frameSeconds)) < 1e-3);
        QVERIFY(qAbs(trackEnd(video) - 9.0) < 1e-3);

        const QList<qint64> ends = r.ends();
        QList<double> starts;
        for (int i = 1; i < ends.size(); ++i)
            for (const auto& p : video)
                if (p.pos >= ends[i - 1] && p.pos < ends[i]) {
                    QVERIFY(p.key);
                    starts.append(p.pts);
                    break;
                }
        QVERIFY2(starts.size() >= 4, qPrintable(QString::number(starts.size())));
        for (int i = 1; i < starts.size(); ++i) {
            const double segment = starts[i] - starts[i - 1];
            QVERIFY2(qAbs(segment - 2.0) < 1e-6, qPrintable(QString::number(segment)));
        }
        // No sound: no audio track and no audio copy.
        QCOMPARE(test::probedStreams(r.video()).size(), 1);
        QVERIFY(!QFile::exists(r.audio()));
        QVERIFY(test::decodesCleanly(r.video()));
    }

    // However the frames come, a key frame (and a segment) at least every 2 s: the last picture
    // is repeated at the 2 s mark when no frame came by then.
    void keyFramesAtMost2sApart_data() {
        QTest::addColumn<double>("framesPerSecond");
        QTest::addColumn<double>("firstFrame"); // the ticks' phase against the frames
        QTest::addColumn<double>("framesUntil");
        QTest::addColumn<double>("stop");
        QTest::newRow("still screen, ticks out of phase") << 30.0 << 0.033 << 0.04 << 9.0;
        QTest::newRow("a frame every 0.7 s") << 1 / 0.7 << 0.0 << -1.0 << 9.0;
        QTest::newRow("a frame every 0.3 s") << 1 / 0.3 << 0.0 << -1.0 << 9.0;
        QTest::newRow("27.7 frames a second") << 27.7 << 0.0 << -1.0 << 9.0;
        QTest::newRow("frames stop, then a still screen") << 30.0 << 0.011 << 3.05 << 9.0;
        QTest::newRow("stop just after a mark") << 1 / 0.7 << 0.0 << -1.0 << 4.02;
        QTest::newRow("a frame every 0.99 s") << 1 / 0.99 << 0.0 << -1.0 << 9.0;
        QTest::newRow("31 frames a second") << 31.0 << 0.0 << -1.0 << 9.0;
        QTest::newRow("60 frames a second") << 60.0 << 0.0 << -1.0 << 9.0;
    }

    void keyFramesAtMost2sApart() {
        QFETCH(double, framesPerSecond);
        QFETCH(double, firstFrame);
        QFETCH(double, framesUntil);
        QFETCH(double, stop);
        Recording r;
        QVERIFY(r.open(64, 64, false));
        Script s;
        s.width = s.height = 64;
        s.stop = stop;
        s.firstFrame = firstFrame;
        s.framesUntil = framesUntil;
        s.framesPerSecond = framesPerSecond;
        s.frame = [](int i, double) { return test::movingFrame(64, 64, i); };
        r.play(s);
        QVERIFY(r.finished && *r.finished);

        // Every segment begins with a key frame; from one segment's start to the next, and from
        // the last one to the end, is never more than 2 s.
        const auto video = packetsOf(test::probedPackets(r.video()), 0);
        const QList<qint64> ends = r.ends();
        QList<double> starts;
        for (int i = 1; i < ends.size(); ++i)
            for (const auto& p : video)
                if (p.pos >= ends[i - 1] && p.pos < ends[i]) {
                    QVERIFY(p.key);
                    starts.append(p.pts);
                    break;
                }
        QCOMPARE(starts.size(), ends.size() - 1);
        QVERIFY2(starts.size() >= int(stop / 2), qPrintable(QString::number(starts.size())));
        starts.append(trackEnd(video));
        for (int i = 1; i < starts.size(); ++i)
            QVERIFY2(starts[i] - starts[i - 1] <= 2.0 + 1e-6,
                     qPrintable(QString("segments at %1 and %2").arg(starts[i - 1]).arg(starts[i])));
        // Repeats included, no two pictures closer than a frame.
        for (int i = 1; i < video.size(); ++i)
            QVERIFY2(video[i].pts - video[i - 1].pts >= frameSeconds - 1e-6,
                     qPrintable(QString("pictures at %1 and %2").arg(video[i - 1].pts).arg(video[i].pts)));
        QVERIFY(test::decodesCleanly(r.video()));
    }

    void framesMustAdvance_data() {
        QTest::addColumn<QList<double>>("frames"); // source seconds, in order of arrival
        QTest::addColumn<double>("stop");
        QTest::addColumn<QList<double>>("written"); // movie seconds
        const double repeat = -frameSeconds;        // the end's repeat, relative to the stop
        QTest::newRow("same time twice")
            << QList<double>{0, 0.1, 0.1, 0.2} << 0.3 << QList<double>{0, 0.1, 0.2, 0.3 + repeat};
        QTest::newRow("earlier than the last")
            << QList<double>{0, 0.2, 0.1, 0.25} << 0.4 << QList<double>{0, 0.2, 0.25, 0.4 + repeat};
        QTest::newRow("before the first frame")
            << QList<double>{1.0, 0.5, 1.1} << 1.1 + frameSeconds << QList<double>{0, 0.1};
        // Pictures stay a frame apart: one that comes sooner is shown a frame after the last.
        const double f = frameSeconds;
        QTest::newRow("sooner than a frame after the last")
            << QList<double>{0, 0.1, 0.12, 0.2} << 0.3 << QList<double>{0, 0.1, 0.1 + f, 0.2, 0.3 + repeat};
        QTest::newRow("a run of close frames") << QList<double>{0, 0.02, 0.05, 0.1, 0.11} << 0.3
                                               << QList<double>{0, f, 2 * f, 0.1, 0.1 + f, 0.3 + repeat};
        // Just after the 2 s mark, the frame itself is the key frame at the mark, not a repeat
        // of the last picture at the mark followed by the frame.
        QTest::newRow("just after the mark")
            << QList<double>{0, 1.95, 2.01} << 2.1 << QList<double>{0, 1.95, 2.0, 2.1 + repeat};
        QTest::newRow("just after the second mark")
            << QList<double>{0, 4.01} << 4.1 << QList<double>{0, 2.0, 4.0, 4.1 + repeat};
        QTest::newRow("a frame after the mark")
            << QList<double>{0, 1.95, 2.05} << 2.2 << QList<double>{0, 1.95, 2.0, 2.05, 2.2 + repeat};
        QTest::newRow("stop less than two frames after the last")
            << QList<double>{0, 0.1} << 0.15 << QList<double>{0, 0.1};
    }

    void framesMustAdvance() {
        QFETCH(QList<double>, frames);
        QFETCH(double, stop);
        QFETCH(QList<double>, written);
        Recording r;
        QVERIFY(r.open(64, 64, false));
        for (int i = 0; i < frames.size(); ++i)
            r.writer->appendVideo(test::movingFrame(64, 64, i), at(frames[i]));
        QVERIFY(r.writer->finish(at(stop)));
        QList<double> pts;
        for (const auto& p : test::probedPackets(r.video()))
            pts.append(std::round(p.pts * 1e4) / 1e4);
        for (double& w : written)
            w = std::round(w * 1e4) / 1e4;
        QCOMPARE(pts, written);
    }

    void pausesCutTimeOut_data() {
        QTest::addColumn<double>("pause");
        QTest::addColumn<double>("resume"); // -1: still paused at the stop
        QTest::addColumn<double>("stop");
        QTest::addColumn<double>("duration");
        QTest::newRow("pause and resume") << 2.0 << 4.0 << 6.0 << 4.0;
        QTest::newRow("finish while paused") << 3.0 << -1.0 << 5.0 << 3.0;
    }

    void pausesCutTimeOut() {
        QFETCH(double, pause);
        QFETCH(double, resume);
        QFETCH(double, stop);
        QFETCH(double, duration);
        Recording r;
        QVERIFY(r.open(160, 120, true));
        Script s;
        s.width = 160;
        s.height = 120;
        s.stop = stop;
        s.frame = [&s](int i, double) { return moving(s, i); };
        s.soundSpans = {{0, stop}};
        s.samples = toneWithNoise;
        s.pauses = {{pause, resume}};
        r.play(s);
        QVERIFY(r.finished && *r.finished);
        QCOMPARE(**r.finished, duration);

        const auto all = test::probedPackets(r.video());
        const auto video = packetsOf(all, 0), audio = packetsOf(all, 1);
        // The pictures run on without a hole where the pause was, and stop at the duration.
        for (int i = 1; i < video.size(); ++i)
            QVERIFY2(video[i].pts - video[i - 1].pts < frameSeconds + 1e-3,
                     qPrintable(QString::number(video[i].pts)));
        QVERIFY(qAbs(trackEnd(video) - duration) < 1e-3);
        QVERIFY2(qAbs(trackEnd(audio) - duration) < 0.03, qPrintable(QString::number(trackEnd(audio))));
        QVERIFY(test::decodesCleanly(r.video()));
    }

    void soundBeforeTheFirstFrame() {
        // Loud sound before the first frame (at 1 s) is dropped; then nothing until 1.5 s; the
        // sound track still begins at 0, silent until 0.5 s of movie time.
        Recording r;
        QVERIFY(r.open(160, 120, true));
        Script s;
        s.width = 160;
        s.height = 120;
        s.stop = 3.0;
        s.firstFrame = 1.0;
        s.frame = [&s](int i, double) { return moving(s, i); };
        s.soundSpans = {{0, 1.0}, {1.5, 3.0}};
        s.samples = [](qint64 first, int n) {
            return first < 48000 ? test::sineTone(1000, 0.9f, n, first) : test::sineTone(440, 0.3f, n, first);
        };
        r.play(s);
        QVERIFY(r.finished && *r.finished);
        QCOMPARE(**r.finished, 2.0);
        const auto audio = packetsOf(test::probedPackets(r.video()), 1);
        QVERIFY(!audio.isEmpty());
        QCOMPARE(audio.first().pts, 0.0);
        const auto levels = loudness(r.video());
        QVERIFY(!levels.isEmpty());
        QCOMPARE(levels.first().first, 0.0);
        const double start = onset(levels, -30);
        QVERIFY2(qAbs(start - 0.5) < 0.025, qPrintable(QString::number(start)));
    }

    // The first picture comes late, stamped when the recording started (a desktop portal's first
    // picture, however late, shows the screen as it was then), or never and the recording puts a
    // black one there: the sound from that stamp on is in the movie, none of it lost to the wait.
    void soundKeptForALateFirstPicture_data() {
        QTest::addColumn<bool>("black");
        QTest::newRow("a picture stamped before it came") << false;
        QTest::newRow("no picture: black") << true;
    }
    void soundKeptForALateFirstPicture() {
        QFETCH(bool, black);
        Recording r;
        QVERIFY(r.open(160, 120, true));
        // Sound in 10 ms buffers from 0 to 3 s; at 1.5 s the first picture, stamped at 0.5 s.
        for (int j = 0; j < 300; ++j) {
            const double t = j / 100.0;
            r.writer->waitUntilReady(std::chrono::seconds(10));
            if (j == 150) {
                if (black)
                    r.writer->appendBlack(at(0.5));
                else
                    r.writer->appendVideo(test::solidFrame(160, 120, 255, 255, 255), at(0.5));
            }
            if (j % 10 == 0)
                r.writer->tick(at(t));
            r.writer->appendAudio(test::sineTone(440, 0.3f, 480, j * 480), at(t));
        }
        r.writer->ensurePoster();
        const auto duration = r.writer->finish(at(3.0));
        QVERIFY(duration && *duration == 2.5);
        const auto levels = loudness(r.video());
        QVERIFY(!levels.isEmpty());
        const double start = onset(levels, -30);
        QVERIFY2(start >= 0 && start < 0.025, qPrintable(QString::number(start)));
        const auto light = brightness(r.video());
        QVERIFY(!light.isEmpty());
        QVERIFY2(black ? light.first().second < 20 : light.first().second > 230,
                 qPrintable(QString::number(light.first().second)));
        QVERIFY(test::decodesCleanly(r.video()));
    }

    void soundAndPictureAligned() {
        // A beep and a white frame at the same source time come out together.
        Recording r;
        QVERIFY(r.open(160, 120, true));
        Script s;
        s.width = 160;
        s.height = 120;
        s.stop = 3.0;
        s.firstFrame = 0.3;
        s.frame = [](int, double t) {
            return t >= 2.0 ? test::solidFrame(160, 120, 255, 255, 255) : test::solidFrame(160, 120, 0, 0, 0);
        };
        s.soundSpans = {{0, 3.0}};
        s.samples = [](qint64 first, int n) {
            std::vector<float> out(static_cast<size_t>(n), 0.0f);
            const auto beep = test::sineTone(1000, 0.5f, n, first);
            for (int i = 0; i < n; ++i)
                if (first + i >= 2 * 48000)
                    out[size_t(i)] = beep[size_t(i)];
            return out;
        };
        r.play(s);
        QVERIFY(r.finished && *r.finished);
        const double picture = onset(brightness(r.video()), 128);
        const double sound = soundOnset(r.video(), 0.1f);
        const QByteArray times = QString("picture at %1 s, sound at %2 s").arg(picture).arg(sound).toUtf8();
        QVERIFY2(qAbs(picture - 1.7) < 1e-3, times);
        QVERIFY2(qAbs(sound - picture) <= 0.025, times);
        // Closer still: the AAC encoder's priming (21 ms) is not left in front of the sound.
        QVERIFY2(qAbs(sound - picture) <= 0.005, times);
    }

    void poster_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("posterWidth");
        QTest::addColumn<int>("posterHeight");
        QTest::newRow("2560 wide is halved") << 2560 << 1440 << 1280 << 720;
        QTest::newRow("1000 wide is kept") << 1000 << 562 << 1000 << 562;
    }

    void poster() {
        // The frame at 3 s (black and white halves; grey before) becomes the poster, in the full
        // range JPEG expects.
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, posterWidth);
        QFETCH(int, posterHeight);
        Recording r;
        QVERIFY(r.open(width, height, false));
        const VideoFrame grey = test::solidFrame(width, height, 128, 128, 128);
        const VideoFrame halves = test::halfBlackFrame(width, height);
        Script s;
        s.width = width;
        s.height = height;
        s.stop = 4.0;
        s.framesPerSecond = 5;
        s.frame = [&](int, double t) { return t >= 3.0 ? halves : grey; };
        r.play(s);
        QVERIFY(r.finished && *r.finished);
        QCOMPARE(QFile::permissions(r.poster()) & 0x7777, ownerOnly);
        const QJsonObject p = stream(test::probedStreams(r.poster()), "video");
        QCOMPARE(p.value("codec_name").toString(), QString("mjpeg"));
        QCOMPARE(p.value("width").toInt(), posterWidth);
        QCOMPARE(p.value("height").toInt(), posterHeight);
        const auto [left, right] = posterSides(r.poster(), posterWidth, posterHeight);
        QVERIFY2(left >= 0 && left < 3, qPrintable(QString::number(left)));
        QVERIFY2(right > 252, qPrintable(QString::number(right)));
    }

    void posterOfAShortRecording() {
        // Shorter than 3 s: the poster is the last frame, saved at the stop.
        Recording r;
        QVERIFY(r.open(320, 240, false));
        const VideoFrame grey = test::solidFrame(320, 240, 128, 128, 128);
        const VideoFrame halves = test::halfBlackFrame(320, 240);
        Script s;
        s.stop = 2.1;
        s.framesPerSecond = 5;
        s.frame = [&](int, double t) { return t >= 2.0 ? halves : grey; };
        r.play(s);
        QVERIFY(r.finished && *r.finished);
        const auto [left, right] = posterSides(r.poster(), 320, 240);
        QVERIFY2(left >= 0 && left < 3 && right > 252, qPrintable(QString("%1 %2").arg(left).arg(right)));
    }

    void noFrames() {
        // Nothing was captured: a movie of length 0 (its header only), no poster.
        Recording r;
        QVERIFY(r.open(320, 240, true));
        r.writer->appendAudio(toneWithNoise(0, 480), at(0.5));
        r.writer->tick(at(0.6));
        r.writer->ensurePoster();
        const auto d = r.writer->finish(at(1.0));
        QVERIFY(d);
        QCOMPARE(*d, 0.0);
        QVERIFY(!QFile::exists(r.poster()));
        const QByteArray bytes = readAll(r.video());
        QCOMPARE(r.ends(), QList<qint64>{bytes.size()});
        const auto boxes = test::topLevelBoxes(bytes);
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].type, QByteArray("moov"));
    }

    void appendErrorIsKept() {
        // The disk fills up mid-recording (a file size limit stands in for it): the first error
        // is kept and reported, onSegment still comes for every segment, finish fails with it.
        Recording r;
        QVERIFY(r.open(320, 240, false));
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 300 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        Script s;
        s.stop = 7.0;
        s.frame = [&s](int i, double) { return moving(s, i); };
        r.play(s);
        setrlimit(RLIMIT_FSIZE, &old);

        const auto error = r.writer->error();
        QVERIFY(error);
        QVERIFY2(error->description().contains("recording.mp4"), qPrintable(error->description()));
        QVERIFY(r.finished && !*r.finished);
        QVERIFY(r.finished->error() == *error);
        // Header and four media segments (cut at 2, 4 and 6 s, and the end), each announced.
        QCOMPARE(r.ends().size(), 5);
        QVERIFY(QFileInfo(r.video()).size() <= 300 * 1024);
    }

    void dropsFramesWhenBehind() {
        // Frames handed over faster than the encoder can take them are dropped, not waited for.
        Recording r;
        QVERIFY(r.open(1920, 1080, false));
        QList<VideoFrame> frames;
        for (int i = 0; i < 4; ++i)
            frames.append(test::movingFrame(1920, 1080, i * 10));
        for (int i = 0; i < 120; ++i)
            r.writer->appendVideo(frames[i % 4], at(i * frameSeconds));
        QVERIFY(r.writer->finish(at(4.0)));
        const auto written = test::probedPackets(r.video()).size();
        QVERIFY2(written >= MovieWriter::videoQueueFrames && written < 60, QByteArray::number(written));
    }

    void soundWaitsForAStalledEncoder() {
        // The encoder's thread held up for a while (a disk that stalls the append of a segment)
        // while the recording goes on: the sound handed over meanwhile, more than the encoder's
        // queue holds, waits for it and follows in order. None is lost in either file.
        Recording r;
        QVERIFY(r.open(160, 120, true));
        std::mutex lock;
        std::condition_variable changed;
        bool armed = false, stalled = false, released = false; // guarded by lock
        r.writer->setOnSegment([&] {
            std::unique_lock guard(lock);
            if (!armed || released)
                return;
            stalled = true;
            changed.notify_all();
            changed.wait(guard, [&] { return released; });
        });
        // As the capture and the recorder hand them over, in 10 ms steps: sound, a frame every
        // 40 ms, the tick; `wait` as a test that must not lose anything, else as a live capture.
        const auto feed = [&](int from, int to, bool wait) {
            for (int j = from; j < to; ++j) {
                if (wait)
                    r.writer->waitUntilReady(std::chrono::seconds(10));
                if (j % 4 == 0)
                    r.writer->appendVideo(test::movingFrame(160, 120, j / 4), at(j * 0.01));
                r.writer->appendAudio(test::sineTone(1000, 0.5f, 480, j * 480), at(j * 0.01));
                if (j % 10 == 0)
                    r.writer->tick(at(j * 0.01));
            }
        };
        feed(0, 150, true);
        {
            std::lock_guard guard(lock);
            armed = true;
        }
        // The segment that ends at the 2 s key frame stalls the encoder; 4.5 s of sound come.
        feed(150, 600, false);
        {
            std::unique_lock guard(lock);
            QVERIFY(changed.wait_for(guard, std::chrono::seconds(60), [&] { return stalled; }));
            released = true;
            changed.notify_all();
        }
        feed(600, 700, true);
        const auto finished = r.writer->finish(at(7.0));
        QVERIFY2(finished, finished ? "" : qPrintable(finished.error().description()));

        for (const QString& file : {r.video(), r.audio()}) {
            const auto all = test::probedPackets(file);
            const auto sound = packetsOf(all, file == r.video() ? 1 : 0);
            QVERIFY(!sound.isEmpty());
            for (int i = 2; i < sound.size(); ++i) { // the first packet's length is the encoder's priming
                const double gap = sound[i].pts - (sound[i - 1].pts + sound[i - 1].duration);
                QVERIFY2(qAbs(gap) < 1.0 / 48000, qPrintable(QString("%1: %2 s of sound missing at %3 s")
                                                                 .arg(QFileInfo(file).fileName())
                                                                 .arg(gap)
                                                                 .arg(sound[i].pts)));
            }
            QVERIFY2(qAbs(trackEnd(sound) - 7.0) < 0.03, qPrintable(QString::number(trackEnd(sound))));
        }
    }

    void cancelLeavesTheFiles() {
        Recording r;
        QVERIFY(r.open(160, 120, true));
        for (int i = 0; i < 90; ++i) {
            r.writer->appendVideo(test::movingFrame(160, 120, i), at(i * frameSeconds));
            r.writer->appendAudio(toneWithNoise(i * 1600, 1600), at(i * frameSeconds));
        }
        r.writer->cancel();
        const int announced = r.ends().size();
        QVERIFY(QFile::exists(r.video()) && QFile::exists(r.audio()));
        QVERIFY(!r.writer->finish(at(4.0)));
        r.writer.reset();
        QCOMPARE(r.ends().size(), announced);
    }
};

QTEST_GUILESS_MAIN(TestMovieWriter)
#include "tst_movie_writer.moc"
