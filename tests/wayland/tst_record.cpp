// `tamsel record` and `tamsel sources` on a Wayland desktop (headless sway, PipeWire, the desktop
// portal) against the reference service: the movie carries what sway draws, a still screen
// gives a movie of the right length, the portal's choice is asked once, a portal that refuses or
// is missing leaves nothing behind, and a cast that ends mid-recording stops it cleanly.

#include "command_run.h"
#include "media.h"
#include "pulse_server.h"
#include "service_process.h"
#include "wayland_world.h"

#include "storage/recording_store.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <array>

using namespace tamsel;
using tamsel::test::WaylandWorld;

namespace {

using Run = test::CommandRun;

// The painter's palette (tests/support/wayland/painter.cpp) and the output's background.
constexpr std::array<quint32, 4> palette{0x2060e0, 0x20c040, 0xe0c020, 0xc020c0};
constexpr quint32 background = 0xff0000;

bool near(const uchar* rgb, quint32 colour) {
    const int expected[3] = {int(colour >> 16 & 0xff), int(colour >> 8 & 0xff), int(colour & 0xff)};
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(rgb[i]) - expected[i]) > 28)
            return false;
    return true;
}

} // namespace

class TestWaylandRecord : public QObject {
    Q_OBJECT

    WaylandWorld m_world;
    test::ServiceProcess m_service;
    test::PulseServer m_pulse; // for the tests that record sound; not running when unavailable
    QTemporaryDir m_home;
    QString m_token;

    RecordingStore store() const { return RecordingStore(m_home.path() + "/Tamsel/Recordings"); }

    // Recording folders in the store, pending or not.
    qsizetype folders() const {
        return QDir(m_home.path() + "/Tamsel/Recordings").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    }

    // Runs the command on the Wayland desktop; with `whileRunning`, calls it once the link is out.
    Run tamsel(const QStringList& args, const std::function<void()>& whileRunning = {}) {
        QProcess process;
        QProcessEnvironment environment =
            test::signedInEnvironment(m_world.environment(), m_service.origin(), m_token, m_home.path());
        environment.remove("TAMSEL_CAPTURE_BACKEND"); // chosen by the session
        environment.insert("XDG_CONFIG_HOME", m_home.path() + "/config");
        if (!m_pulse.address().isEmpty())
            environment.insert("PULSE_SERVER", m_pulse.address());
        process.setProcessEnvironment(environment);
        process.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), args);
        if (whileRunning && QTest::qWaitFor([&] { return process.canReadLine(); }, 60'000))
            whileRunning();
        return test::finishRun(process);
    }

    void startWorld(const WaylandWorld::Options& options) {
        if (!m_world.start(options))
            QSKIP(qPrintable("the Wayland test world did not start: " + m_world.failure()));
    }

    // The finished movie of the recording behind `link`, saved under `name`.
    QString movie(const QString& link, const QString& name) {
        const auto answer = m_service.movie(test::recordingId(link));
        const QString path = m_home.filePath(name);
        QFile file(path);
        if (answer.status != 200 || !file.open(QIODevice::WriteOnly) ||
            file.write(answer.body) != answer.body.size())
            return {};
        return path;
    }

    // Whether the first frame of the movie at `path`, shrunk to one pixel, is `colour`.
    static bool showsFirst(const QString& path, quint32 colour) {
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-v", "error", "-i", path, "-frames:v", "1", "-vf", "scale=1:1", "-f",
                                "rawvideo", "-pix_fmt", "rgb24", "-"});
        if (!ffmpeg.waitForFinished(60'000) || ffmpeg.exitCode() != 0)
            return false;
        const QByteArray pixel = ffmpeg.readAllStandardOutput();
        return pixel.size() == 3 && near(reinterpret_cast<const uchar*>(pixel.constData()), colour);
    }

private slots:
    void initTestCase() {
        if (const QStringList missing = WaylandWorld::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable("no Wayland test world here: " + missing.join(", ") + " missing"));
        if (test::ServiceProcess::executable().isEmpty())
            QSKIP("tamsel-server was not built");
        if (!test::runTool("ffprobe", {"-version"}))
            QSKIP("ffprobe is not installed");
        QVERIFY(m_home.isValid());
        QVERIFY(m_service.start());
        // Early: a sound server just started takes a while over its first streams.
        m_pulse.start();
        m_token = m_service.newToken();
    }

    // The sources name the backend; a recording of the animated output reaches the service with
    // the compositor's pixels; a second, still one reuses the portal's choice and is as long as
    // asked for, from repeats.
    void recordsTheWaylandOutput() {
        const QString painter = qEnvironmentVariable("TAMSEL_TEST_PAINTER");
        if (painter.isEmpty())
            QSKIP("the painter client was not built (no Qt Gui)");
        startWorld({});
        const Run listed = tamsel({"sources", "--json"});
        QCOMPARE(listed.exitCode, 0);
        const QJsonObject sources = QJsonDocument::fromJson(listed.out.toUtf8()).object();
        QCOMPARE(sources["backend"].toString(), QString("portal"));
        QCOMPARE(sources["displays"].toArray().size(), 1);
        QCOMPARE(sources["windows"].toArray().size(), 0); // the wlroots portal offers monitors only

        QProcess* client = m_world.launch(painter, {"150"});
        QVERIFY(client);
        const Run animated = tamsel({"record", "--duration", "3", "--no-microphone", "--no-system-audio"});
        client->kill();
        QVERIFY2(animated.exitCode == 0, qPrintable(animated.err));
        const QString link = animated.out.split(u'\n', Qt::SkipEmptyParts).value(0);
        const QJsonObject metadata = m_service.recording(test::recordingId(link), m_token).json();
        QCOMPARE(metadata["state"].toString(), QString("finished"));
        QCOMPARE(metadata["surface"].toString(), QString("monitor"));
        QCOMPARE(metadata["width"].toInt(), 1920);
        QCOMPARE(metadata["height"].toInt(), 1080);
        const QString path = movie(link, "animated.mp4");
        QVERIFY(!path.isEmpty());
        QVERIFY(test::decodesCleanly(path));

        // The middle of each half of every decoded frame: the background or a pair the painter
        // draws, nothing else (a wrong channel order or a shifted picture shows here).
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-v", "error", "-i", path, "-vf", "scale=4:2:flags=neighbor,crop=4:1:0:1",
                                "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
        QVERIFY(ffmpeg.waitForFinished(120'000) && ffmpeg.exitCode() == 0);
        const QByteArray raw = ffmpeg.readAllStandardOutput();
        QVERIFY(raw.size() >= 12 * 20);
        int painted = 0, other = 0;
        for (qsizetype at = 0; at + 12 <= raw.size(); at += 12) {
            const uchar* left = reinterpret_cast<const uchar*>(raw.constData() + at + 3);  // x = 1 of 4
            const uchar* right = reinterpret_cast<const uchar*>(raw.constData() + at + 9); // x = 3 of 4
            bool matched = near(left, background) && near(right, background);
            for (int i = 0; i < 4 && !matched; ++i)
                matched = near(left, palette[i]) && near(right, palette[(i + 2) % 4]) && ++painted;
            other += matched ? 0 : 1;
        }
        QVERIFY2(other <= 3, qPrintable(QString::number(other)));
        QVERIFY(painted >= 10);
        QCOMPARE(m_world.choices(), 1);

        // Still, twice: the red output alone, 3 s long from repeats; the choice is not asked
        // again. wlroots keeps the screen's damage per portal connection, not per cast: the first
        // still cast takes the last change (the painter's window going), and the second follows
        // with nothing changed on screen since. Nothing here changes it: that cast gets its
        // picture because the capture wakes the compositor itself.
        for (const QString name : {"still.mp4", "still again.mp4"}) {
            const Run still = tamsel({"record", "--duration", "3", "--no-microphone", "--no-system-audio"});
            QVERIFY2(still.exitCode == 0, qPrintable(name + ": " + still.err));
            const QString stillPath = movie(still.out.split(u'\n', Qt::SkipEmptyParts).value(0), name);
            QVERIFY(!stillPath.isEmpty());
            const double duration = test::probedDuration(stillPath);
            QVERIFY2(qAbs(duration - 3.0) < 0.5, qPrintable(QString::number(duration)));
            QVERIFY(showsFirst(stillPath, background));
        }
        QCOMPARE(m_world.choices(), 1);
    }

    // A portal that refuses or is missing: the portal's answer, no folder, no recording.
    void refusalLeavesNothing_data() {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("shmCast");
        QTest::addColumn<bool>("accept");
        QTest::newRow("declined (1)")
            << true << "The screen capture was cancelled in the desktop's dialog." << true << false;
        QTest::newRow("the portal fails (2)")
            << true << "The desktop portal refused the screen capture." << false << true;
        QTest::newRow("no portal") << false << "The desktop portal for screen capture is not running." << true
                                   << false;
    }
    void refusalLeavesNothing() {
        QFETCH(bool, portal);
        QFETCH(QString, message);
        QFETCH(bool, shmCast);
        QFETCH(bool, accept);
        startWorld({portal, shmCast});
        m_world.setChoice(accept);
        const int before = folders();
        m_service.clearRequests();
        const Run run = tamsel({"record", "--duration", "2", "--no-microphone", "--no-system-audio"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QCOMPARE(folders(), before);
        for (const QString& line : m_service.requestLines())
            QVERIFY2(!line.startsWith("POST"), qPrintable(line));
        if (!portal) { // the sources say which backend could not answer, and why
            const Run listed = tamsel({"sources", "--json"});
            QCOMPARE(listed.exitCode, 1);
            const QJsonObject answer = QJsonDocument::fromJson(listed.out.toUtf8()).object();
            QCOMPARE(answer["backend"].toString(), QString("portal"));
            QCOMPARE(answer["error"].toString(), message);
        }
    }

    // A desktop slow with its first picture: one that comes seconds late, after the stop even,
    // is the movie's picture from the start, as long as the recording; with none at all the
    // recording fails saying so, and nothing is left behind or sent, unless it has sound: then
    // the movie is that sound, whole, on black (put there while recording, 5 s in), and the
    // command says so.
    void aLateFirstPicture_data() {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("sound");
        QTest::newRow("late") << 4000 << false;
        QTest::newRow("never") << -1 << false;
        QTest::newRow("never, with sound") << -1 << true;
    }
    void aLateFirstPicture() {
        QFETCH(int, delayMs);
        QFETCH(bool, sound);
        if (sound && m_pulse.address().isEmpty())
            QSKIP("pulseaudio is not available");
        WaylandWorld::Options options;
        options.firstFrameDelayMs = delayMs;
        startWorld(options);
        const int before = folders();
        m_service.clearRequests();
        const Run run =
            tamsel(sound ? QStringList{"record", "--duration", "6"}
                         : QStringList{"record", "--duration", "2", "--no-microphone", "--no-system-audio"});
        const QString link = run.out.split(u'\n', Qt::SkipEmptyParts).value(0);
        QVERIFY2(!link.isEmpty(), qPrintable(run.err));
        if (sound) {
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
            QVERIFY2(
                run.err.contains("The screen capture delivered no picture; the movie has the sound only"),
                qPrintable(run.err));
            const QString path = movie(link, "sound-only.mp4");
            QVERIFY(!path.isEmpty());
            QVERIFY(test::decodesCleanly(path));
            const double duration = test::probedDuration(path);
            QVERIFY2(qAbs(duration - 6.0) < 0.5, qPrintable(QString::number(duration)));
            QVERIFY(showsFirst(path, 0x000000));
            // The tones play all along: from as soon as the sound server's streams run (a moment
            // after the start; more than a second on a loaded machine) every tenth of a second to
            // the end is loud. Sound held back for a picture that never came would be missing.
            const auto levels =
                test::measuredFrames("amovie=" + path + ",asetnsamples=n=4800:p=0,astats=metadata=1:reset=1",
                                     "lavfi.astats.Overall.Peak_level");
            QString heard;
            for (const auto& [t, level] : levels)
                heard += QString(" %1 s: %2 dB").arg(t).arg(level);
            QVERIFY2(levels.size() >= 55, qPrintable(heard));
            qsizetype first = 0;
            while (first < levels.size() && levels[first].second < -20)
                ++first;
            QVERIFY2(levels.size() - first >= 30, qPrintable(heard));
            for (qsizetype i = first; i < levels.size(); ++i)
                QVERIFY2(levels[i].second > -20 || levels[i].first > duration - 0.15, qPrintable(heard));
            return;
        }
        if (delayMs < 0) {
            QCOMPARE(run.exitCode, 1);
            QVERIFY2(run.err.contains("The screen capture delivered no picture"), qPrintable(run.err));
            QCOMPARE(folders(), before);
            for (const QString& line : m_service.requestLines())
                QVERIFY2(!line.contains("/parts") && !line.contains("/complete"), qPrintable(line));
            QCOMPARE(m_service.recording(test::recordingId(link), m_token).status, 404);
            return;
        }
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString path = movie(link, "late.mp4");
        QVERIFY(!path.isEmpty());
        const double duration = test::probedDuration(path);
        QVERIFY2(qAbs(duration - 2.0) < 0.5, qPrintable(QString::number(duration)));
        // From its first frame on, the movie shows the red output.
        QVERIFY(showsFirst(path, background));
    }

    // The cast ends mid-recording (its producer is gone): the recording stops cleanly with what
    // was recorded, and it is uploaded.
    void castEndingStopsTheRecording() {
        startWorld({});
        const Run run = tamsel({"record", "--duration", "60", "--no-microphone", "--no-system-audio"}, [&] {
            QTest::qWait(2000);
            m_world.killCastBackend();
        });
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString link = run.out.split(u'\n', Qt::SkipEmptyParts).value(0);
        const QJsonObject metadata = m_service.recording(test::recordingId(link), m_token).json();
        QCOMPARE(metadata["state"].toString(), QString("finished"));
        const QString path = movie(link, "ended.mp4");
        QVERIFY(!path.isEmpty());
        const double duration = test::probedDuration(path);
        QVERIFY2(duration > 1.0 && duration < 30.0, qPrintable(QString::number(duration)));
    }

    void cleanupTestCase() { m_world.stop(); }
};

QTEST_GUILESS_MAIN(TestWaylandRecord)
#include "tst_record.moc"
