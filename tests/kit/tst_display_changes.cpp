// A display recording while the monitors change under it, on a real X server with RandR outputs
// (Xorg with the dummy driver, changed with xrandr): the picture follows the monitor, fitted into
// the recording's fixed size, the recorder's PointerReader gives the new frame, and a monitor
// switched off ends the capture.

#include "capture/capture_stream.h"
#include "capture/pointer_reader.h"
#include "capture/screen_capture.h"
#include "media/serial_executor.h"
#include "xvfb.h"

#include <QtTest>

#include <atomic>
#include <mutex>

using namespace tamsel;
using namespace tamsel::test;

namespace {

const QSize outputSize(800, 600); // DUMMY1's size when the recording starts

class FrameSink {
public:
    CaptureStream::VideoHandler handler() {
        return [this](const VideoFrame& frame, MediaTime) {
            std::lock_guard lock(m_lock);
            m_last = frame;
            ++m_count;
        };
    }
    int count() const {
        std::lock_guard lock(m_lock);
        return m_count;
    }
    VideoFrame last() const {
        std::lock_guard lock(m_lock);
        return m_last;
    }

private:
    mutable std::mutex m_lock;
    VideoFrame m_last;
    int m_count = 0;
};

int lumaAt(const VideoFrame& frame, QPoint p) {
    return frame.y()[p.y() * frame.yStride() + p.x()];
}

// Video-range luma of the test colours.
bool near(int luma, int expected) {
    return std::abs(luma - expected) <= 4;
}
constexpr int black = 16, red = 82;

} // namespace

class DisplayChangesTest : public QObject {
    Q_OBJECT

    DummyXorg m_xorg;

    std::optional<CaptureDisplay> display(const QString& name) {
        auto found = ScreenCapture::sources(OwnClient{});
        if (!found)
            return std::nullopt;
        for (const auto& d : found->displays)
            if (d.name == name)
                return d;
        return std::nullopt;
    }

private slots:
    void initTestCase() {
        if (!DummyXorg::available())
            QSKIP("Xorg with the dummy driver and xrandr are not installed (scripts/setup installs them)");
        QVERIFY(m_xorg.start(2));
    }

    void init() {
        // Each case starts from DUMMY1 at 800 x 600, right of DUMMY0.
        QVERIFY(m_xorg.xrandr({"--output", "DUMMY0", "--mode", "800x600", "--pos", "0x0", "--output",
                               "DUMMY1", "--mode", "800x600", "--pos", "800x0"}));
        QVERIFY(QTest::qWaitFor([&] {
            const auto d = display("DUMMY1");
            return d && d->frame == QRect(800, 0, 800, 600);
        }));
    }

    // The recorded monitor changes; a window of its new size is put where it now is, in red (and
    // where it was, in blue): the picture shows the red one, fitted into the fixed output size.
    void followsTheMonitor_data() {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QRect>("now");             // DUMMY1 afterwards
        QTest::addColumn<QList<QPoint>>("redAt");   // in the frame
        QTest::addColumn<QList<QPoint>>("blackAt"); // the bars of a picture that does not fill it
        QTest::newRow("grows, another aspect")
            << QStringList{"--output", "DUMMY1", "--mode", "1024x576"} << QRect(800, 0, 1024, 576)
            << QList<QPoint>{{400, 300}, {5, 300}, {794, 300}, {400, 80}, {400, 518}}
            << QList<QPoint>{{400, 10}, {400, 590}};
        QTest::newRow("shrinks") << QStringList{"--output", "DUMMY1", "--mode", "640x480"}
                                 << QRect(800, 0, 640, 480) << QList<QPoint>{{400, 300}, {5, 5}, {794, 594}}
                                 << QList<QPoint>{};
        QTest::newRow("moves") << QStringList{"--output", "DUMMY1", "--pos", "1200x0"}
                               << QRect(1200, 0, 800, 600) << QList<QPoint>{{400, 300}, {5, 5}, {794, 594}}
                               << QList<QPoint>{};
        QTest::newRow("shrinks and moves to the left of the other")
            << QStringList{"--output", "DUMMY1",   "--mode", "640x480", "--pos",
                           "0x0",      "--output", "DUMMY0", "--pos",   "640x0"}
            << QRect(0, 0, 640, 480) << QList<QPoint>{{400, 300}, {5, 5}, {794, 594}} << QList<QPoint>{};
    }

    void followsTheMonitor() {
        QFETCH(QStringList, change);
        QFETCH(QRect, now);
        QFETCH(QList<QPoint>, redAt);
        QFETCH(QList<QPoint>, blackAt);
        XClient others;
        QVERIFY(others.connected());
        others.setInvisiblePointer();
        const auto dummy1 = display("DUMMY1");
        QVERIFY(dummy1);
        SerialExecutor queue("test-writer");
        FrameSink sink;
        CaptureStream stream(queue, sink.handler());
        std::atomic<bool> stopped = false;
        stream.onStopped = [&] { stopped = true; };
        QVERIFY(stream.start(CaptureFilter{CaptureSource(*dummy1), {}, {}}, outputSize));
        QVERIFY(QTest::qWaitFor([&] { return sink.count() >= 1; }));
        PointerReader reader; // keeps the display's frame until the layout changes
        QCOMPARE(reader.area(CaptureSource(*dummy1)), QRect(800, 0, 800, 600));

        QVERIFY(m_xorg.xrandr(change));
        QVERIFY(QTest::qWaitFor([&] {
            const auto d = display("DUMMY1");
            return d && d->frame == now;
        }));
        others.createWindow(QRect(800, 0, 800, 600), 0x0000ff); // where it was
        others.createWindow(now, 0xff0000);
        const auto shows = [&](const VideoFrame& f) {
            if (f.isNull() || f.width() != outputSize.width() || f.height() != outputSize.height())
                return false;
            for (const QPoint& p : redAt)
                if (!near(lumaAt(f, p), red))
                    return false;
            for (const QPoint& p : blackAt)
                if (!near(lumaAt(f, p), black))
                    return false;
            return true;
        };
        const bool followed = QTest::qWaitFor([&] { return shows(sink.last()); }, 10000);
        const VideoFrame last = sink.last();
        QVERIFY2(followed, qPrintable(QStringLiteral("centre %1, top left %2, top %3")
                                          .arg(lumaAt(last, {400, 300}))
                                          .arg(lumaAt(last, {5, 5}))
                                          .arg(lumaAt(last, {400, 10}))));
        QVERIFY(!stopped);
        stream.stop();
        QTRY_COMPARE(reader.area(CaptureSource(*dummy1)), now);
    }

    // A monitor switched off (or unplugged) ends the capture: onStopped, and the recording ends
    // with what it has.
    void monitorSwitchedOff() {
        const auto dummy1 = display("DUMMY1");
        QVERIFY(dummy1);
        SerialExecutor queue("test-writer");
        FrameSink sink;
        CaptureStream stream(queue, sink.handler());
        std::atomic<bool> stopped = false;
        stream.onStopped = [&] { stopped = true; };
        QVERIFY(stream.start(CaptureFilter{CaptureSource(*dummy1), {}, {}}, outputSize));
        QVERIFY(QTest::qWaitFor([&] { return sink.count() >= 1; }));
        QVERIFY(m_xorg.xrandr({"--output", "DUMMY1", "--off"}));
        QVERIFY(QTest::qWaitFor([&] { return stopped.load(); }, 10000));
        stream.stop();
    }
};

QTEST_GUILESS_MAIN(DisplayChangesTest)
#include "tst_display_changes.moc"
