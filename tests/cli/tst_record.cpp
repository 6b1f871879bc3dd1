// `tamsel record` and `tamsel sources` against a real X server (Xvfb), a PulseAudio server playing
// tones and the reference service, all on this machine: the link, the finished movie on the
// service, and what is left in the store when a step fails.

#include "command_run.h"
#include "media.h"
#include "pulse_server.h"
#include "service_process.h"
#include "storage/recording_store.h"
#include "xvfb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>

using namespace tamsel;

namespace {

using Run = test::CommandRun;
using test::recordingId;

// The number of video frames ffprobe decodes from the movie; -1 when a decoding error is reported.
// ffprobe decodes without muxing again, so the frames keep their own variable times (a repeat
// after 0.5 s of stillness may sit closer to the next grab than one frame of a guessed rate).
int decodedFrames(const QString& path) {
    QProcess process;
    process.start("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                              "stream=nb_read_frames", "-of", "csv=p=0", path});
    if (!process.waitForFinished(120'000) || process.exitCode() != 0)
        return -1;
    const QByteArray errors = process.readAllStandardError();
    if (!errors.isEmpty()) {
        qWarning().noquote() << errors;
        return -1;
    }
    return process.readAllStandardOutput().trimmed().toInt();
}

// The length GStreamer (what the desktop's players use) reads from the movie's header; none when
// gst-discoverer-1.0 is not installed or cannot read it.
std::optional<double> gstreamerDuration(const QString& path) {
    QProcess process;
    process.start("gst-discoverer-1.0", {path});
    if (!process.waitForFinished(120'000) || process.exitCode() != 0)
        return std::nullopt;
    const auto match = QRegularExpression("Duration: (\\d+):(\\d+):([\\d.]+)")
                           .match(QString::fromUtf8(process.readAllStandardOutput()));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt() * 3600 + match.captured(2).toInt() * 60 + match.captured(3).toDouble();
}

} // namespace

class TestRecord : public QObject {
    Q_OBJECT

    test::Xvfb m_xvfb;
    test::PulseServer m_pulse;
    test::ServiceProcess m_service;
    std::unique_ptr<test::XClient> m_scene;
    QTemporaryDir m_home;
    QString m_token;
    QMap<QString, QString> m_environment; // extra variables for the command; init() clears them

    RecordingStore store() const { return RecordingStore(m_home.path() + "/Tamsel/Recordings"); }

    // The service's movie of recording `id`, saved in `dir`; empty when it cannot be had.
    QString savedMovie(const QString& id, const QTemporaryDir& dir) {
        const test::HttpAnswer movie = m_service.movie(id);
        const QString path = dir.filePath("movie.mp4");
        QFile file(path);
        if (movie.status != 200 || !file.open(QIODevice::WriteOnly) || file.write(movie.body) != movie.body.size())
            return {};
        return path;
    }

    // Runs the command against `service` while the scene keeps changing (a window that changes
    // colour and a pointer that moves 10 times a second), as a screen with something going on
    // would. With `stopSignal`, sends it once per entry of `stopAfterMs`, each that many
    // milliseconds after the one before, the first counted from the link's appearance on stdout.
    Run tamsel(const QStringList& args, int stopSignal = 0, const QList<int>& stopAfterMs = {},
               test::ServiceProcess* service = nullptr) {
        if (!service)
            service = &m_service;
        const quint32 window = m_scene->createWindow(QRect(200, 150, 400, 300), 0x336699);
        m_scene->sync();
        QTimer changes;
        int step = 0;
        connect(&changes, &QTimer::timeout, [&] {
            m_scene->setColour(window, (++step % 2) ? 0xcc6633 : 0x3366cc);
            m_scene->warpPointer(QPoint(220 + (step * 17) % 360, 170 + (step * 11) % 260));
            m_scene->sync();
            if (step == 15 || step == 25) // a left and a right click, through XTEST as a person's would
                QProcess::execute("xdotool", {"click", step == 15 ? "1" : "3"});
        });
        changes.start(100);

        QProcess process;
        QProcessEnvironment environment = test::signedInEnvironment(
            QProcessEnvironment::systemEnvironment(), service->origin(), m_token, m_home.path());
        for (auto it = m_environment.begin(); it != m_environment.end(); ++it)
            environment.insert(it.key(), it.value());
        process.setProcessEnvironment(environment);
        process.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), args);
        if (stopSignal) {
            // The link is the first thing on stdout, the moment the recording runs.
            if (QTest::qWaitFor([&] { return process.canReadLine(); }, 30'000)) {
                for (const int ms : stopAfterMs) {
                    QTest::qWait(ms);
                    if (process.state() == QProcess::Running)
                        ::kill(pid_t(process.processId()), stopSignal);
                }
            }
        }
        const Run run = test::finishRun(process);
        changes.stop();
        m_scene->destroy(window);
        return run;
    }

private slots:
    void initTestCase() {
        if (test::ServiceProcess::executable().isEmpty())
            QSKIP("tamsel-server was not built");
        if (!test::Xvfb::available())
            QSKIP("Xvfb is not installed (scripts/setup installs it)");
        if (!test::runTool("ffprobe", {"-version"}))
            QSKIP("ffprobe is not installed");
        QVERIFY(m_xvfb.start(QSize(1280, 720)));
        if (!m_pulse.start())
            QSKIP("pulseaudio is not available");
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
        m_scene = std::make_unique<test::XClient>();
        QVERIFY(m_scene->connected());
        m_scene->setSquarePointer(16);
    }

    void init() {
        m_environment.clear();
        for (const auto& p : store().pending())
            store().remove(p.folder);
    }

    // The whole road: the link at once, the movie and the pointer on the service, nothing left
    // behind, whether the recording ends after --duration or on a signal.
    void recordsAndUploads_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("stopSignal");
        QTest::newRow("--duration 4") << QStringList{"record", "--duration", "4"} << 0;
        QTest::newRow("SIGINT after 4 s") << QStringList{"record"} << int(SIGINT);
        QTest::newRow("SIGTERM after 4 s") << QStringList{"record"} << int(SIGTERM);
    }

    void recordsAndUploads() {
        QFETCH(QStringList, args);
        QFETCH(int, stopSignal);
        const Run run = tamsel(args, stopSignal, {4000});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QStringList lines = run.out.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        const QString link = lines[0];
        QVERIFY2(link.startsWith(m_service.origin().toString() + "/r/"), qPrintable(link));
        QCOMPARE(lines[1], "Uploaded " + link);
        QVERIFY(!run.err.contains(m_token) && !run.out.contains(m_token));
        // Not a terminal, so no progress either: nothing at all on stderr by default.
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));

        const QString id = recordingId(link);
        const QJsonObject metadata = m_service.recording(id, m_token).json();
        QCOMPARE(metadata["state"].toString(), QString("finished"));
        QCOMPARE(metadata["width"].toInt(), 1280);
        QCOMPARE(metadata["height"].toInt(), 720);
        QVERIFY2(qAbs(metadata["duration"].toDouble() - 4.0) < 0.5,
                 qPrintable(QString::number(metadata["duration"].toDouble())));

        // The pointer moved across the window all the time: its track went along.
        const QString cursorLink = metadata["links"].toObject()["cursor"].toString();
        QVERIFY2(!cursorLink.isEmpty(), QJsonDocument(metadata).toJson().constData());
        const QJsonObject cursor = test::httpRequest("GET", QUrl(cursorLink)).json();
        QVERIFY2(cursor["points"].toArray().size() >= 20, QJsonDocument(cursor).toJson().constData());

        // Both clicks, about a second apart.
        const QString eventsLink = metadata["links"].toObject()["events"].toString();
        QVERIFY2(!eventsLink.isEmpty(), QJsonDocument(metadata).toJson().constData());
        const QJsonArray events =
            QJsonDocument::fromJson(test::httpRequest("GET", QUrl(eventsLink)).body).array();
        QCOMPARE(events.size(), 2);
        const double apart = events[1].toObject()["t"].toDouble() - events[0].toObject()["t"].toDouble();
        QVERIFY2(apart > 0.6 && apart < 1.4, qPrintable(QString::number(apart)));

        QTemporaryDir dir;
        const QString path = savedMovie(id, dir);
        QVERIFY(!path.isEmpty());
        QJsonObject video, audio;
        for (const auto& s : test::probedStreams(path)) {
            const QJsonObject stream = s.toObject();
            (stream["codec_type"] == "video" ? video : audio) = stream;
        }
        QCOMPARE(video["codec_name"].toString(), QString("h264"));
        QCOMPARE(video["profile"].toString(), QString("High"));
        QCOMPARE(audio["codec_name"].toString(), QString("aac"));
        QCOMPARE(audio["channels"].toInt(), 1);
        const double duration = test::probedDuration(path);
        QVERIFY2(qAbs(duration - 4.0) < 0.5, qPrintable(QString::number(duration)));
        // The shared movie tells its whole length to players that trust its header. The header
        // counts the sound track too, whose last AAC frame is filled out to 1,024 samples: it may
        // end up to that much after the last picture, besides a frame's rounding.
        if (const auto gst = gstreamerDuration(path))
            QVERIFY2(qAbs(*gst - duration) <= 1.0 / 30 + 1024.0 / 44100,
                     qPrintable(QString("%1 vs %2").arg(*gst).arg(duration)));
        else
            qWarning("gst-discoverer-1.0 is not installed (scripts/setup installs it): GStreamer's view "
                     "unchecked");
        // The scene changed 10 times a second: about 40 frames, and never fewer than the repeats.
        const int frames = decodedFrames(path);
        QVERIFY2(frames >= 30, qPrintable(QString::number(frames)));

        QVERIFY(store().pending().isEmpty());
    }

    // The sound server stops answering (stopped, not killed) while recording: the recording
    // still ends on --duration or Ctrl+C, and is uploaded whole.
    void hungSoundServer_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("stopSignal");
        QTest::newRow("--duration 3") << QStringList{"record", "--duration", "3"} << 0;
        QTest::newRow("SIGINT after 3 s") << QStringList{"record"} << int(SIGINT);
    }

    void hungSoundServer() {
        QFETCH(QStringList, args);
        QFETCH(int, stopSignal);
        const pid_t server = pid_t(m_pulse.pid());
        QVERIFY(server > 0);
        const auto resume = qScopeGuard([server] { ::kill(server, SIGCONT); });
        // Stopped as soon as the recording runs (its folder is there).
        bool stopped = false;
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            if (!stopped && !store().pending().isEmpty()) {
                QTest::qWait(500);
                ::kill(server, SIGSTOP);
                stopped = true;
            }
        });
        watch.start(50);
        const Run run = tamsel(args, stopSignal, {3000});
        watch.stop();
        ::kill(server, SIGCONT);
        QVERIFY(stopped);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString id = recordingId(run.out.split(u'\n', Qt::SkipEmptyParts).value(0));
        const QJsonObject metadata = m_service.recording(id, m_token).json();
        QCOMPARE(metadata["state"].toString(), QString("finished"));
        QVERIFY(store().pending().isEmpty());
    }

    // Without a microphone (only the output's monitor as a source) the recording goes on with
    // the computer's sound, and says so once.
    void noMicrophone() {
        const auto restore = qScopeGuard([&] {
            m_pulse.pactl(
                {"load-module", "module-remap-source", "master=micsink.monitor", "source_name=mic"});
            m_pulse.pactl({"set-default-source", "mic"});
        });
        QVERIFY(m_pulse.pactl({"unload-module", "module-remap-source"}));
        QVERIFY(m_pulse.pactl({"set-default-source", "speakers.monitor"}));
        const Run run = tamsel({"record", "--duration", "2"});
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.err.count("The computer has no microphone: recording without it."), 1);
        QVERIFY(store().pending().isEmpty());
    }

    // A refusal at the start leaves nothing; one at the end leaves the recording pending.
    void failures_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("linkShown");
        QTest::addColumn<bool>("leftPending");
        QTest::newRow("start refused") << "POST"
                                       << "/api/recordings" << false << false;
        QTest::newRow("completion refused") << "POST"
                                            << "/api/recordings/*/complete" << true << true;
    }

    void failures() {
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(bool, linkShown);
        QFETCH(bool, leftPending);
        QVERIFY(m_service.fault(QJsonObject{
            {"method", method}, {"path", path}, {"status", 400}, {"body", "{\"error\":\"Not today.\"}"}}));
        const Run run = tamsel({"record", "--duration", "2", "--no-microphone"});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("Not today."), qPrintable(run.err));
        QCOMPARE(run.out.contains(m_service.origin().toString() + "/r/"), linkShown);
        const auto pending = store().pending();
        QCOMPARE(pending.size(), leftPending ? 1 : 0);
        if (leftPending) {
            QVERIFY(pending[0].recording.captured);
            QVERIFY(pending[0].recording.duration > 1.5);
        }
    }

    // The sound server is gone when the capture starts: the service had already accepted the
    // recording, so it is discarded there and nothing stays in the store. The message says how to
    // record without sound, and with --json the failure is a JSON document on stdout as well.
    void failedCaptureDiscardsTheRecording_data() {
        QTest::addColumn<bool>("json");
        QTest::newRow("text") << false;
        QTest::newRow("--json") << true;
    }

    void failedCaptureDiscardsTheRecording() {
        QFETCH(bool, json);
        m_environment["PULSE_SERVER"] = "unix:/nonexistent/pulse/native";
        m_service.clearRequests();
        QStringList args{"record", "--duration", "2"};
        if (json)
            args << "--json";
        const Run run = tamsel(args);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("could not start"), qPrintable(run.err));
        const QString withoutSound = "tamsel record --no-microphone --no-system-audio";
        QVERIFY2(run.err.contains(withoutSound), qPrintable(run.err));
        if (json) {
            const QJsonObject doc = QJsonDocument::fromJson(run.out.toUtf8()).object();
            QCOMPARE(doc["result"].toString(), QString("failed"));
            QVERIFY2(doc["error"].toString().contains(withoutSound), qPrintable(run.out));
        } else {
            QVERIFY(run.out.isEmpty());
        }
        QVERIFY(store().pending().isEmpty());
        QDir recordings(store().root());
        QVERIFY(recordings.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        const QStringList lines = m_service.requestLines();
        QCOMPARE(lines.filter(QRegularExpression("^POST /api/recordings$")).size(), 1);
        QCOMPARE(lines.filter(QRegularExpression("^DELETE /api/recordings/\\w+\\?forever")).size(), 1);
    }

    // A second Ctrl+C while the upload is being finished (here: the service keeps failing the
    // completion, so the uploader waits to retry) ends the command at once; the recording stays
    // pending, captured, for `tamsel upload`.
    void secondInterruptLeavesItPending() {
        QVERIFY(m_service.fault(QJsonObject{
            {"method", "POST"}, {"path", "/api/recordings/*/complete"}, {"status", 503}, {"times", 6}}));
        QElapsedTimer clock;
        clock.start();
        const Run run = tamsel({"record"}, SIGINT, {2000, 2500});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(clock.elapsed() < 10'000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(run.err.contains("tamsel upload"), qPrintable(run.err));
        const auto pending = store().pending();
        QCOMPARE(pending.size(), 1);
        QVERIFY(pending[0].recording.captured);
        // What is left of the scripted failures goes.
        test::httpRequest("DELETE", m_service.origin().resolved(QUrl("/_test/faults")));
    }

    // A recorder killed with SIGKILL in the middle leaves a pending recording; `tamsel upload` cuts
    // its movie back to the last whole fragment and finishes it within a fragment of what was
    // recorded.
    void killedRecordingIsUploadedLater() {
        const Run killed = tamsel({"record", "--no-microphone"}, SIGKILL, {4000});
        QCOMPARE(killed.exitCode, -1);
        const QString id = recordingId(killed.out.split(u'\n', Qt::SkipEmptyParts).value(0));
        QCOMPARE(store().pending().size(), 1);
        QVERIFY(!store().pending()[0].recording.captured);

        const Run uploaded = tamsel({"upload", "--json"});
        QVERIFY2(uploaded.exitCode == 0, qPrintable(uploaded.err));
        const QJsonArray results =
            QJsonDocument::fromJson(uploaded.out.toUtf8()).object()["results"].toArray();
        QCOMPARE(results.size(), 1);
        QCOMPARE(results[0]["result"].toString(), QString("uploaded"));
        QVERIFY(store().pending().isEmpty());

        const QJsonObject metadata = m_service.recording(id, m_token).json();
        QCOMPARE(metadata["state"].toString(), QString("finished"));
        const double duration = metadata["duration"].toDouble();
        QVERIFY2(duration >= 1.5 && duration <= 4.5, qPrintable(QString::number(duration)));
        QTemporaryDir dir;
        const QString path = savedMovie(id, dir);
        QVERIFY(!path.isEmpty());
        QVERIFY(decodedFrames(path) > 0);
        QVERIFY2(qAbs(test::probedDuration(path) - duration) < 0.1, qPrintable(QString::number(duration)));
    }

    // --duration is the movie's length from its start, even when the program is held up (stopped
    // for 3 s midway, as on a machine too busy to run it) and so asks to stop late.
    void durationCountsFromTheStart() {
        QProcess process;
        process.setProcessEnvironment(test::signedInEnvironment(QProcessEnvironment::systemEnvironment(),
                                                                m_service.origin(), m_token, m_home.path()));
        process.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {"record", "--duration", "2"});
        QVERIFY(QTest::qWaitFor([&] { return process.canReadLine(); }, 30'000));
        const pid_t pid = pid_t(process.processId());
        QTest::qWait(500);
        ::kill(pid, SIGSTOP);
        QTest::qWait(3000);
        ::kill(pid, SIGCONT);
        const Run run = test::finishRun(process);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString id = recordingId(run.out.split(u'\n', Qt::SkipEmptyParts).value(0));
        const QJsonObject metadata = m_service.recording(id, m_token).json();
        QCOMPARE(metadata["state"].toString(), QString("finished"));
        QVERIFY2(qAbs(metadata["duration"].toDouble() - 2.0) < 0.2,
                 qPrintable(QString::number(metadata["duration"].toDouble())));
        QTemporaryDir dir;
        const QString path = savedMovie(id, dir);
        QVERIFY(!path.isEmpty());
        // Both tracks end there: nothing captured after the end went in.
        const double duration = test::probedDuration(path);
        QVERIFY2(qAbs(duration - 2.0) < 0.2, qPrintable(QString::number(duration)));
        QVERIFY(store().pending().isEmpty());
    }

    // The service's cap ends the recording by itself, as a finished recording of that length.
    void serviceCapStopsTheRecording() {
        test::ServiceProcess capped;
        QVERIFY(capped.start(0, {"--cap-seconds", "3"}));
        QString token = capped.newToken();
        std::swap(m_token, token); // the command signs in to the capped service
        const Run run = tamsel({"record", "--no-microphone", "--no-system-audio"}, 0, {}, &capped);
        std::swap(m_token, token);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString link = run.out.split(u'\n', Qt::SkipEmptyParts).value(0);
        const QJsonObject metadata = capped.recording(recordingId(link), token).json();
        QCOMPARE(metadata["state"].toString(), QString("finished"));
        QVERIFY2(qAbs(metadata["duration"].toDouble() - 3.0) < 0.3,
                 qPrintable(QString::number(metadata["duration"].toDouble())));
        QVERIFY(store().pending().isEmpty());
    }

    // A window is recorded at its own size and listed by `tamsel sources`.
    void recordsAWindow() {
        test::WindowOptions options;
        options.title = "Editor";
        options.wmClass = QByteArray("editor\0Editor\0", 14);
        const quint32 editor = m_scene->createWindow(QRect(700, 100, 420, 310), 0x00aa00, options);
        m_scene->setClientList({editor});
        m_scene->sync();
        const Run listed = tamsel({"sources"});
        QVERIFY2(listed.out.contains(QString("0x%1  Editor").arg(editor, 0, 16)), qPrintable(listed.out));
        const Run run = tamsel({"record", "--window", QString("0x%1").arg(editor, 0, 16), "--duration", "2",
                                "--no-microphone", "--no-system-audio"});
        m_scene->setClientList({});
        m_scene->destroy(editor);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        const QString link = run.out.split(u'\n', Qt::SkipEmptyParts).value(0);
        const QJsonObject metadata = m_service.recording(recordingId(link), m_token).json();
        QCOMPARE(metadata["state"].toString(), QString("finished"));
        QCOMPARE(metadata["surface"].toString(), QString("window"));
        QCOMPARE(metadata["width"].toInt(), 420);
        QCOMPARE(metadata["height"].toInt(), 310);
    }

    void sourcesAsJSON() {
        const Run run = tamsel({"sources", "--json"});
        QCOMPARE(run.exitCode, 0);
        const QJsonObject doc = QJsonDocument::fromJson(run.out.toUtf8()).object();
        QCOMPARE(doc["backend"].toString(), QString("x11"));
        const QJsonArray displays = doc["displays"].toArray();
        QCOMPARE(displays.size(), 1);
        QCOMPARE(displays[0].toObject()["width"].toInt(), 1280);
        QCOMPARE(displays[0].toObject()["height"].toInt(), 720);
        QVERIFY(doc["windows"].isArray());
    }

    void badOptions_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("both sources")
            << QStringList{"record", "--display", "1", "--window", "2"} << "not both";
        QTest::newRow("no duration") << QStringList{"record", "--duration", "soon"} << "--duration needs";
        QTest::newRow("unknown window") << QStringList{"record", "--window", "0x7777777"} << "No window";
        QTest::newRow("no duration, --json")
            << QStringList{"record", "--duration", "soon", "--json"} << "--duration needs";
        QTest::newRow("unknown window, --json")
            << QStringList{"record", "--json", "--window", "0x7777777"} << "No window";
    }

    // Refused before anything starts; with --json the refusal is also the JSON error object.
    void badOptions() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Run run = tamsel(args);
        QVERIFY(run.exitCode != 0);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        if (args.contains("--json")) {
            const QJsonObject doc = QJsonDocument::fromJson(run.out.toUtf8()).object();
            QCOMPARE(doc["result"].toString(), QString("failed"));
            QVERIFY2(doc["error"].toString().contains(message), qPrintable(run.out));
        } else {
            QVERIFY(run.out.isEmpty());
        }
        QVERIFY(store().pending().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestRecord)
#include "tst_record.moc"
