// The desktop portal's ScreenCast session on a real Wayland desktop (headless sway, PipeWire,
// xdg-desktop-portal with its wlroots backend): the choice of backend, the handshake, the
// restore token, and the portal's refusals and absence, each with its own clear error.

#include "wayland_world.h"

#include "media.h"

#include "capture/capture_backend.h"
#include "capture/capture_stream.h"
#include "capture/portal/pipewire_stream.h"
#include "capture/portal/portal_capture.h"
#include "capture/portal/portal_session.h"
#include "media/serial_executor.h"

#include <QCoroTask>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <time.h>

using namespace tamsel;
using test::near;
using test::yuvAt;
using test::yuvOf;
using tamsel::test::WaylandWorld;

namespace {

Result<std::unique_ptr<portal::Session>> startCast(const QString& token = {}) {
    portal::Session::Request request;
    request.restoreToken = token;
    return QCoro::waitFor(portal::Session::start(request));
}

QString description(const Error& error) {
    return error.description();
}

CaptureSource chosenDisplay() {
    CaptureDisplay display;
    display.displayID = portal::chosenDisplayID;
    return display;
}

int code(const Error& error) {
    const auto* system = std::get_if<SystemError>(&error.value);
    return system ? system->code : -1;
}

// The painter's palette (tests/support/wayland/painter.cpp) and the output's background.
constexpr std::array<quint32, 4> palette{0x2060e0, 0x20c040, 0xe0c020, 0xc020c0};
constexpr quint32 background = 0xff0000;

qint64 monotonicNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What a frame shows, sampled in the middle of its left and right halves.
struct Seen {
    double at = 0;
    std::array<int, 3> left{};
    std::array<int, 3> right{};
};

} // namespace

class TestPortal : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (const QStringList missing = WaylandWorld::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable("no Wayland test world here: " + missing.join(", ") + " missing"));
        QVERIFY(m_config.isValid());
        qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
        qunsetenv("TAMSEL_CAPTURE_BACKEND");
    }

    void backendFollowsTheSession_data() {
        QTest::addColumn<QByteArray>("override");
        QTest::addColumn<QByteArray>("sessionType");
        QTest::addColumn<QByteArray>("waylandDisplay");
        QTest::addColumn<bool>("portal");
        QTest::newRow("x11 session") << QByteArray() << QByteArray("x11") << QByteArray() << false;
        QTest::newRow("tty, DISPLAY only") << QByteArray() << QByteArray("tty") << QByteArray() << false;
        QTest::newRow("wayland session") << QByteArray() << QByteArray("wayland") << QByteArray() << true;
        QTest::newRow("WAYLAND_DISPLAY only")
            << QByteArray() << QByteArray() << QByteArray("wayland-0") << true;
        QTest::newRow("override to x11")
            << QByteArray("x11") << QByteArray("wayland") << QByteArray("wayland-0") << false;
        QTest::newRow("override to portal")
            << QByteArray("Portal") << QByteArray("x11") << QByteArray() << true;
        QTest::newRow("unknown override ignored")
            << QByteArray("vnc") << QByteArray("x11") << QByteArray() << false;
    }
    void backendFollowsTheSession() {
        QFETCH(QByteArray, override);
        QFETCH(QByteArray, sessionType);
        QFETCH(QByteArray, waylandDisplay);
        QFETCH(bool, portal);
        const auto set = [](const char* name, const QByteArray& value) {
            if (value.isEmpty())
                qunsetenv(name);
            else
                qputenv(name, value);
        };
        set("TAMSEL_CAPTURE_BACKEND", override);
        set("XDG_SESSION_TYPE", sessionType);
        set("WAYLAND_DISPLAY", waylandDisplay);
        QCOMPARE(captureBackend(), portal ? CaptureBackend::portal : CaptureBackend::x11);
        qunsetenv("TAMSEL_CAPTURE_BACKEND");
    }

    // A cast starts and gives a PipeWire remote and node of the output's size; its restore token
    // skips the choice the next time, and a token the portal does not know asks again.
    void castAndRestoreToken() {
        startWorld({});
        const auto offered = portal::offer();
        QVERIFY2(offered, qPrintable(offered ? QString() : description(offered.error())));
        QCOMPARE(offered->sourceTypes, uint(portal::monitorSource));
        QVERIFY(offered->cursorModes & portal::embeddedCursor);
        QVERIFY(offered->version >= 4);

        auto first = startCast();
        QVERIFY2(first, qPrintable(first ? QString() : description(first.error())));
        QVERIFY((*first)->pipeWireFd() >= 0);
        QVERIFY((*first)->node() != 0);
        QCOMPARE((*first)->frame(), QRect(0, 0, 1920, 1080));
        QCOMPARE((*first)->sourceType(), uint(portal::monitorSource));
        QCOMPARE((*first)->cursorMode(), uint(portal::embeddedCursor));
        QCOMPARE(m_world.choices(), 1);
        const QString token = (*first)->restoreToken();
        QVERIFY(!token.isEmpty());
        first->reset();

        auto second = startCast(token);
        QVERIFY2(second, qPrintable(second ? QString() : description(second.error())));
        QCOMPARE(m_world.choices(), 1); // no new choice
        QVERIFY(!(*second)->restoreToken().isEmpty());
        second->reset();

        const auto unknown = startCast(QStringLiteral("4f1c0e0a-0000-4000-8000-000000000000"));
        QVERIFY2(unknown, qPrintable(unknown ? QString() : description(unknown.error())));
        QCOMPARE(m_world.choices(), 2); // asked again
    }

    // The filter of ScreenCapture keeps the token beside the preferences and uses it next time.
    void filterKeepsTheToken() {
        startWorld({});
        portal::saveRestoreToken(QString());
        const auto first = QCoro::waitFor(portal::filter(chosenDisplay()));
        QVERIFY2(first, qPrintable(first ? QString() : description(first.error())));
        QVERIFY(first->cast);
        QCOMPARE(first->source.frame(), QRect(0, 0, 1920, 1080));
        QVERIFY(!portal::savedRestoreToken().isEmpty());
        const int asked = m_world.choices();
        const auto second = QCoro::waitFor(portal::filter(chosenDisplay()));
        QVERIFY(second);
        QCOMPARE(m_world.choices(), asked);

        // A token from another desktop session (the world started again) is refused or unknown:
        // the user is asked again and the new token replaces it.
        const QString old = portal::savedRestoreToken();
        startWorld({});
        const auto third = QCoro::waitFor(portal::filter(chosenDisplay()));
        QVERIFY2(third, qPrintable(third ? QString() : description(third.error())));
        QCOMPARE(m_world.choices(), 1);
        QVERIFY(!portal::savedRestoreToken().isEmpty());
        QVERIFY(portal::savedRestoreToken() != old);
    }

    void refusalsAreClear_data() {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<bool>("shmCast");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("declined in the dialog (1)")
            << true << true << false << 1 << "The screen capture was cancelled in the desktop's dialog.";
        QTest::newRow("the portal fails (2)")
            << true << false << true << 2 << "The desktop portal refused the screen capture.";
        QTest::newRow("no portal") << false << true << true << 0
                                   << "The desktop portal for screen capture is not running.";
    }
    void refusalsAreClear() {
        QFETCH(bool, portal);
        QFETCH(bool, shmCast);
        QFETCH(bool, accept);
        QFETCH(int, code);
        QFETCH(QString, message);
        startWorld({portal, shmCast});
        m_world.setChoice(accept);
        const auto cast = startCast();
        QVERIFY(!cast);
        QCOMPARE(description(cast.error()), message);
        QCOMPARE(::code(cast.error()), code);
        if (!portal) {
            const auto offered = portal::offer();
            QVERIFY(!offered);
            QCOMPARE(description(offered.error()), message);
        }
    }

    // The stream of a cast carries what sway draws: a still output gives a frame or so, an
    // animated window gives frames at up to 30 a second whose pixels are the window's colours,
    // scaled to the output size. The stream ends on its own, and says so, when its producer goes.
    void streamCarriesTheScreen() {
        const QString painter = qEnvironmentVariable("TAMSEL_TEST_PAINTER");
        if (painter.isEmpty())
            QSKIP("the painter client was not built (no Qt Gui)");
        startWorld({});
        auto filter = QCoro::waitFor(portal::filter(chosenDisplay()));
        QVERIFY2(filter, qPrintable(filter ? QString() : description(filter.error())));

        SerialExecutor queue(QStringLiteral("test.writer"));
        QList<Seen> seen; // the writer queue's
        CaptureStream stream(queue, [&seen](const VideoFrame& frame, MediaTime at) {
            seen.append({at.seconds(), yuvAt(frame, frame.width() / 4, frame.height() / 2),
                         yuvAt(frame, frame.width() * 3 / 4, frame.height() / 2)});
        });
        std::atomic<bool> ended{false};
        stream.onStopped = [&ended] { ended = true; };
        const auto started = stream.start(*filter, QSize(960, 540));
        QVERIFY2(started, qPrintable(started ? QString() : description(started.error())));
        const auto count = [&] {
            qsizetype n = 0;
            queue.sync([&] { n = seen.size(); });
            return n;
        };
        // The still red output: its first picture, then nothing new.
        QTRY_VERIFY_WITH_TIMEOUT(count() >= 1, 20'000);
        QTest::qWait(1000);
        QVERIFY2(count() <= 3, qPrintable(QString::number(count())));
        const qsizetype still = count();

        QProcess* client = m_world.launch(painter, {QStringLiteral("20")});
        QVERIFY(client);
        QTRY_VERIFY_WITH_TIMEOUT(count() >= still + 60, 60'000);

        // The cast's producer goes away: the stream ends on its own.
        m_world.killCastBackend();
        QTRY_VERIFY2_WITH_TIMEOUT(ended.load(), qPrintable(m_world.log("xdpw")), 20'000);
        stream.stop();

        QList<Seen> frames;
        queue.sync([&] { frames = seen; });
        QVERIFY(near(frames.first().left, yuvOf(background)));
        QVERIFY(near(frames.first().right, yuvOf(background)));
        int painted = 0, unknown = 0;
        QSet<int> steps;
        for (const Seen& f : frames) {
            bool matched = near(f.left, yuvOf(background)) && near(f.right, yuvOf(background));
            for (int i = 0; i < 4 && !matched; ++i) {
                if (near(f.left, yuvOf(palette[i])) && near(f.right, yuvOf(palette[(i + 2) % 4]))) {
                    matched = true;
                    ++painted;
                    steps.insert(i);
                }
            }
            if (!matched && unknown++ < 3)
                qWarning() << "frame at" << f.at << "left" << f.left[0] << f.left[1] << f.left[2] << "right"
                           << f.right[0] << f.right[1] << f.right[2];
        }
        QVERIFY2(unknown <= 2, qPrintable(QString::number(unknown))); // the window's very first paint
        QVERIFY(painted >= 50);
        QCOMPARE(steps.size(), 4);
        // Stamped in order, never more than 30 a second.
        for (qsizetype i = 1; i < frames.size(); ++i)
            QVERIFY2(frames[i].at - frames[i - 1].at >= 1.0 / 30 - 1e-6,
                     qPrintable(QString::number(frames[i].at - frames[i - 1].at)));
    }

    // Frames that arrived before stop() all reach the handler, even when the writer is slow and
    // several wait on its queue (and one waits for its turn on the 1/30 s grid).
    void stopDeliversWhatArrived() {
        const QString painter = qEnvironmentVariable("TAMSEL_TEST_PAINTER");
        if (painter.isEmpty())
            QSKIP("the painter client was not built (no Qt Gui)");
        startWorld({});
        QProcess* client = m_world.launch(painter, {QStringLiteral("10")});
        QVERIFY(client);
        auto filter = QCoro::waitFor(portal::filter(chosenDisplay()));
        QVERIFY2(filter, qPrintable(filter ? QString() : description(filter.error())));

        SerialExecutor queue(QStringLiteral("test.writer"));
        std::atomic<quint64> handled{0};
        std::atomic<qint64> lastStamp{0};
        CaptureStream stream(queue, [&](const VideoFrame&, MediaTime at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(80)); // a writer busy encoding
            lastStamp = qint64(at.seconds() * 1e9);
            ++handled;
        });
        QVERIFY(stream.start(*filter, QSize(640, 360)));
        QVERIFY(QTest::qWaitFor([&] { return stream.framesDelivered() >= 12; }, 60'000));
        const quint64 queued = stream.framesDelivered() - handled;
        const qint64 stopAt = monotonicNanoseconds();
        stream.stop();
        QVERIFY2(queued >= 2, qPrintable(QString::number(queued))); // the case this is about
        QCOMPARE(handled.load(), stream.framesDelivered());
        // The frame that waited for its turn is stamped on the grid, at most one step on.
        QVERIFY(lastStamp <= stopAt + 1'000'000'000 / 30 + 1'000'000);
        const quint64 after = handled;
        QTest::qWait(300);
        QCOMPARE(handled.load(), after); // nothing after stop()
    }

    // The movie is sized by what PipeWire carries, not by what the portal announced: the output
    // changes size between the portal's answer and the stream's connection.
    void sizeIsWhatPipeWireCarries() {
        startWorld({});
        auto cast = startCast();
        QVERIFY2(cast, qPrintable(cast ? QString() : description(cast.error())));
        QCOMPARE((*cast)->frame().size(), QSize(1920, 1080));
        QVERIFY(m_world.sway(QStringLiteral("output HEADLESS-1 resolution 1280x720")));
        portal::PipeWireStream stream(std::move(*cast));
        QVERIFY(stream.open());
        const auto size = QCoro::waitFor(stream.negotiatedSize(std::chrono::seconds(20)));
        QVERIFY2(size, qPrintable(size ? QString() : description(size.error())));
        QCOMPARE(*size, QSize(1280, 720));
    }

    void cleanupTestCase() { m_world.stop(); }

private:
    void startWorld(const WaylandWorld::Options& options) {
        if (!m_world.start(options))
            QSKIP(qPrintable("the Wayland test world did not start: " + m_world.failure()));
        m_world.enter();
    }

    WaylandWorld m_world;
    QTemporaryDir m_config;
};

QTEST_GUILESS_MAIN(TestPortal)
#include "tst_portal.moc"
