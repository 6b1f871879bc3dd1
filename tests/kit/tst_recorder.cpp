// The recording session against a real X server (Xvfb) and the reference service: pausing,
// stopping early and discarding, with what each leaves in the folder and on the service.

#include "capture/screen_capture.h"
#include "engine/recorder.h"
#include "service_process.h"
#include "storage/recording_store.h"
#include "storage/uploader.h"
#include "xvfb.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

using namespace tamsel;

// Runs recording sessions from start to stop or discard, then inspects the folder and the service.
// initTestCase brings up the X server and the service and takes a token; startRecording then joins
// a display, the account and the store into a running Recorder. The tests block on coroutines with
// QCoro::waitFor and let time pass with QTest::qWait, which keeps the event loop turning so the
// session can go on meanwhile. The screen, the service and the home folder are shared by the
// tests.
class TestRecorder : public QObject {
    Q_OBJECT

    test::Xvfb m_xvfb;
    test::ServiceProcess m_service;
    QTemporaryDir m_home;
    QString m_token;

    // Built anew over the same path on each call, so load() reads what the recorder left on disk.
    RecordingStore store() const { return RecordingStore(m_home.path() + "/Recordings"); }
    Account account() const { return Account{m_service.origin(), m_token, std::nullopt}; }

    // Returns null when no display is found or the start fails, so callers check the result first.
    // Sound is switched off, so the session asks for no audio source.
    std::shared_ptr<Recorder> startRecording() {
        auto sources = displays();
        if (sources.isEmpty())
            return {};
        Recorder::Options options;
        options.microphone = false;
        options.systemAudio = false;
        auto started = QCoro::waitFor(Recorder::start(sources.first(), options, account(), store()));
        if (!started)
            qWarning() << started.error().description();
        return started ? *started : nullptr;
    }

    static QList<CaptureSource> displays();

private slots:
    // A skip here skips the whole class. The token can be asked for only once the service runs.
    void initTestCase() {
        if (test::ServiceProcess::executable().isEmpty())
            QSKIP("tamsel-server was not built");
        if (!test::Xvfb::available())
            QSKIP("Xvfb is not installed (scripts/setup installs it)");
        QVERIFY(m_xvfb.start(QSize(640, 480)));
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
    }

    // While paused the elapsed time stands still and the movie leaves the pause out; a stop
    // before 3 s still leaves a poster, and the record is saved as captured.
    void pauseAndEarlyStop() {
        auto recorder = startRecording();
        QVERIFY(recorder);
        int ticks = 0;
        recorder->onTick = [&] { ++ticks; };
        QTest::qWait(800);
        recorder->togglePause();
        QVERIFY(recorder->isPaused());
        QTest::qWait(150);
        const double pausedAt = recorder->elapsed();
        QTest::qWait(1000);
        QCOMPARE(recorder->elapsed(), pausedAt);
        recorder->togglePause();
        QTest::qWait(800);
        QVERIFY(recorder->elapsed() > pausedAt + 0.5);
        QVERIFY2(ticks >= 8, qPrintable(QString::number(ticks)));

        const QString folder = recorder->folder();
        const auto stopped = QCoro::waitFor(recorder->stop());
        QVERIFY2(stopped, stopped ? "" : qPrintable(stopped.error().description()));
        // 800 ms before and 800 ms after the pause make 1.6 s. Counting the pause as well would
        // give about 2.75 s, far outside the 0.3 s allowed.
        QVERIFY2(qAbs(recorder->elapsed() - 1.6) < 0.3, qPrintable(QString::number(recorder->elapsed())));
        QVERIFY(QFile::exists(RecordingStore::poster(folder)));
        const auto saved = store().load(folder);
        QVERIFY(saved);
        QVERIFY(saved->captured);
        QCOMPARE(saved->duration, recorder->elapsed());
        QVERIFY(QFile::exists(RecordingStore::pointer(folder)));

        auto uploader = recorder->uploader();
        // Once finish() succeeds the service has the recording, and the local folder is gone.
        const auto uploaded = QCoro::waitFor(uploader->finish());
        QVERIFY(uploaded);
        QVERIFY(!QDir(folder).exists());
    }

    // Discarding removes the folder first, then tells the service; it succeeds even when the
    // service cannot be reached.
    void discard_data() {
        QTest::addColumn<bool>("reachable");
        QTest::newRow("service reachable") << true;
        QTest::newRow("service gone") << false;
    }

    void discard() {
        QFETCH(bool, reachable);
        auto recorder = startRecording();
        QVERIFY(recorder);
        QTest::qWait(500);
        const QString folder = recorder->folder();
        const QString url = recorder->url();
        // Read before the kill: the restart below reuses this port, so the service comes back at
        // the same origin.
        const quint16 port = m_service.port();
        m_service.clearRequests();
        if (!reachable)
            m_service.kill();
        QCoro::waitFor(recorder->discard());
        QVERIFY(!QDir(folder).exists());
        if (!reachable) {
            QVERIFY(m_service.start(port));
            return;
        }
        // The id is the last path segment: a URL ending in /r/abc gives abc.
        const QString id = url.section(QLatin1Char('/'), -1);
        const QStringList lines = m_service.requestLines();
        QVERIFY2(lines.contains("DELETE /api/recordings/" + id + "?forever=1"),
                 qPrintable(lines.join(u'\n')));
    }
};

// The default OwnClient names no client, and windows are ignored. An error gives an empty list,
// which startRecording turns into null.
QList<CaptureSource> TestRecorder::displays() {
    QList<CaptureSource> list;
    if (auto found = ScreenCapture::sources(OwnClient{}))
        for (const auto& d : found->displays)
            list.append(CaptureSource(d));
    return list;
}

QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"
