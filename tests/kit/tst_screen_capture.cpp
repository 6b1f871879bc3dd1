// Screen capture against a real X server (Xvfb started by the test): what can be recorded, the
// filters, own-window hiding compared with the screen itself, DAMAGE-driven frames and the pointer.

#include "capture/capture_stream.h"
#include "capture/screen_capture.h"
#include "media/serial_executor.h"
#include "xvfb.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <mutex>
#include <thread>

using namespace tamsel;
using namespace tamsel::test;

namespace {

// Draws known windows on a virtual screen, records them and checks the source lists, filters and
// captured pixels. Two X connections play the parts: m_others stands for other programs and the
// window manager, m_ours for this application, and the filters tell them apart by the resource ids
// each connection owns. In the stream tests a CaptureStream passes frames through a SerialExecutor
// to a FrameSink, which the test polls while its event loop runs. init opens new connections
// before each test, so windows do not carry over, and the test that kills the X server has to stay
// last.
const QSize screenSize(1280, 720);

// The frames a stream hands to the writer queue.
class FrameSink {
public:
    // The handler holds a plain pointer to the sink, so the sink must outlive the stream. The
    // tests declare the sink before the stream, which destroys them in the right order. Calls
    // arrive on the writer's thread, hence the lock.
    CaptureStream::VideoHandler handler() {
        return [this](const VideoFrame& frame, MediaTime time) {
            std::lock_guard lock(m_lock);
            m_frames.push_back(frame);
            m_times.push_back(time);
        };
    }
    int count() const {
        std::lock_guard lock(m_lock);
        return int(m_frames.size());
    }
    // Gives a null frame when nothing has arrived yet, so callers wait for a first frame before
    // reading pixels.
    VideoFrame last() const {
        std::lock_guard lock(m_lock);
        return m_frames.empty() ? VideoFrame() : m_frames.back();
    }
    QList<MediaTime> times() const {
        std::lock_guard lock(m_lock);
        return m_times;
    }
    // Waits for a total since the sink was made, not for that many new frames. To await one more,
    // a test passes the old count plus one, as changeUnderAHiddenWindow does.
    bool waitFor(int frames, int milliseconds = 3000) const {
        return QTest::qWaitFor([&] { return count() >= frames; }, milliseconds);
    }

private:
    // Mutable so that the const readers can lock it. A frame and its time are added under one
    // lock, so the two lists match index by index.
    mutable std::mutex m_lock;
    QList<VideoFrame> m_frames;
    QList<MediaTime> m_times;
};

// Bytes that differ between two frames of the same size, both planes; -1 when the sizes differ.
qint64 differingBytes(const VideoFrame& a, const VideoFrame& b) {
    if (a.isNull() || b.isNull() || a.width() != b.width() || a.height() != b.height())
        return -1;
    qint64 differing = 0;
    // The stride, not the width, leads from row to row; padding at the end of a row is not
    // compared.
    for (int row = 0; row < a.height(); ++row)
        for (int x = 0; x < a.width(); ++x)
            differing += a.y()[row * a.yStride() + x] != b.y()[row * b.yStride() + x];
    for (int row = 0; row < a.height() / 2; ++row)
        for (int x = 0; x < a.width(); ++x)
            differing += a.uv()[row * a.uvStride() + x] != b.uv()[row * b.uvStride() + x];
    return differing;
}

WindowOptions titled(const QString& title) {
    WindowOptions options;
    options.title = title;
    return options;
}

// For a window whose id was reserved with newId() before the window exists.
WindowOptions withId(quint32 id) {
    WindowOptions options;
    options.id = id;
    return options;
}

int lumaAt(const VideoFrame& frame, QPoint p) {
    return frame.y()[p.y() * frame.yStride() + p.x()];
}

// The bytes of a pixel run blue, green, red, unused. In a picture 1280 wide, (400, 300) starts at
// byte (300 * 1280 + 400) * 4 = 1537600. The test colour 0xdd0000 has a red of 221 and passes.
bool isRed(const std::vector<uint8_t>& bgrx, int width, QPoint p) {
    const uint8_t* px = bgrx.data() + (size_t(p.y()) * width + p.x()) * 4;
    return px[2] > 200 && px[1] < 40 && px[0] < 40;
}

} // namespace

// Keeps one X server for the whole class and two connections per test. Windows are made by one
// connection or the other depending on whose they should appear to be.
class ScreenCaptureTest : public QObject {
    Q_OBJECT

    Xvfb m_xvfb;
    std::unique_ptr<XClient> m_others; // the other programs on the screen, and their window manager
    std::unique_ptr<XClient> m_ours;   // plays this application's GUI connection

    // An X id belongs to a connection when its bits outside the mask equal the base, so these two
    // numbers are enough to recognise our windows.
    OwnClient own() const { return {m_ours->resourceBase(), m_ours->resourceMask()}; }
    // Falls back to an empty display when the listing fails, so a problem there shows up in the
    // test that uses it.
    CaptureDisplay mainDisplay() {
        auto found = ScreenCapture::sources(own());
        return found && !found->displays.isEmpty() ? found->displays.first() : CaptureDisplay{};
    }

private slots:
    void initTestCase() {
        if (!Xvfb::available())
            QSKIP("Xvfb is not installed (scripts/setup installs it)");
        // The clients made in init need a display, so the server has to be up before the first of
        // them.
        QVERIFY(m_xvfb.start(screenSize));
    }

    void init() {
        if (m_xvfb.display().isEmpty())
            return;
        // Fresh clients: closing the old ones takes their windows away.
        m_others = std::make_unique<XClient>();
        m_ours = std::make_unique<XClient>();
        QVERIFY(m_others->connected() && m_ours->connected());
        // Keeps the pointer out of the pixel comparisons; pointerDrawnIn gives it a visible shape
        // again.
        m_others->setInvisiblePointer();
    }

    // The size is scaled down to fit 1920 x 1080, never up, and each side then goes to the nearest
    // even number, at least 2. For 3024 x 1964 the factor is 1080 / 1964, which gives a width of
    // 1662.9 and so 1662. 501 lies halfway between two even numbers and goes up to 502.
    void outputSize_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("3024 x 1964 is shrunk to 1080 high") << 3024.0 << 1964.0 << QSize(1662, 1080);
        QTest::newRow("2560 x 1440") << 2560.0 << 1440.0 << QSize(1920, 1080);
        QTest::newRow("3840 x 2160") << 3840.0 << 2160.0 << QSize(1920, 1080);
        QTest::newRow("1280 x 800 stays") << 1280.0 << 800.0 << QSize(1280, 800);
        QTest::newRow("501 x 301 is rounded to even") << 501.0 << 301.0 << QSize(502, 302);
        QTest::newRow("portrait 1080 x 1920") << 1080.0 << 1920.0 << QSize(608, 1080);
        QTest::newRow("very wide 5120 x 1440") << 5120.0 << 1440.0 << QSize(1920, 540);
        QTest::newRow("1 x 1") << 1.0 << 1.0 << QSize(2, 2);
        QTest::newRow("0 x 0") << 0.0 << 0.0 << QSize(2, 2);
    }

    void outputSize() {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(QSize, expected);
        QCOMPARE(ScreenCapture::outputSize(width, height), expected);
    }

    void displays() {
        const auto found = ScreenCapture::sources(own());
        QVERIFY2(found, qPrintable(found ? QString() : found.error().description()));
        QCOMPARE(found->displays.size(), 1);
        const CaptureDisplay d = found->displays.first();
        QCOMPARE(d.frame, QRect(QPoint(0, 0), screenSize));
        QVERIFY(d.displayID != 0);
        // With a single display at the origin, its frame and the area to record are the same
        // rectangle.
        QCOMPARE(ScreenCapture::area(CaptureSource(d)), d.frame);
        QCOMPARE(CaptureSource(d).surface(), QStringLiteral("monitor"));
    }

    // The rows start from a window that is listed and change one property at a time. The smallest
    // size, 200 x 150, still counts, and one pixel less on either side does not.
    void sources_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("wmName");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("ours");
        QTest::addColumn<bool>("mapped");
        QTest::addColumn<bool>("listed");
        const QByteArray none;
        QTest::newRow("normal window") << QSize(400, 300) << "Editor"
                                       << "" << none << false << true << true;
        QTest::newRow("exactly 200 x 150") << QSize(200, 150) << "Editor"
                                           << "" << none << false << true << true;
        QTest::newRow("199 wide") << QSize(199, 300) << "Editor"
                                  << "" << none << false << true << false;
        QTest::newRow("149 high") << QSize(300, 149) << "Editor"
                                  << "" << none << false << true << false;
        QTest::newRow("old-style title") << QSize(400, 300) << ""
                                         << "Terminal" << none << false << true << true;
        QTest::newRow("untitled") << QSize(400, 300) << ""
                                  << "" << none << false << true << false;
        QTest::newRow("blank title") << QSize(400, 300) << "   "
                                     << "" << none << false << true << false;
        QTest::newRow("typed normal")
            << QSize(400, 300) << "Editor"
            << "" << QByteArray("_NET_WM_WINDOW_TYPE_NORMAL") << false << true << true;
        QTest::newRow("dialog") << QSize(400, 300) << "Save"
                                << "" << QByteArray("_NET_WM_WINDOW_TYPE_DIALOG") << false << true << false;
        QTest::newRow("dock") << QSize(400, 300) << "Panel"
                              << "" << QByteArray("_NET_WM_WINDOW_TYPE_DOCK") << false << true << false;
        QTest::newRow("ours") << QSize(400, 300) << "Tamsel"
                              << "" << none << true << true << false;
        QTest::newRow("not on screen") << QSize(400, 300) << "Editor"
                                       << "" << none << false << false << false;
    }

    void sources() {
        QFETCH(QSize, size);
        QFETCH(QString, title);
        QFETCH(QString, wmName);
        QFETCH(QByteArray, type);
        QFETCH(bool, ours);
        QFETCH(bool, mapped);
        QFETCH(bool, listed);
        WindowOptions options;
        options.title = title;
        options.wmName = wmName;
        options.type = type;
        // WM_CLASS holds two strings, each ended by a zero byte: 6 + 1 + 6 + 1 = 14. The length is
        // passed because the text would otherwise end at the first zero. The second string is the
        // one expected as the application's name.
        options.wmClass = QByteArray("editor\0Editor\0", 14);
        options.map = mapped;
        const QRect frame(QPoint(50, 60), size);
        const quint32 id = (ours ? m_ours : m_others)->createWindow(frame, 0x808080, options);
        // A window that is listed too, so the list is never empty by accident.
        const quint32 other = m_others->createWindow(QRect(600, 300, 300, 200), 0x404040, titled("Other"));
        // The window under test is put in the client list even when it should be left out, so its
        // absence comes from its own properties.
        m_others->setClientList({id, other});

        const auto found = ScreenCapture::sources(own());
        QVERIFY(found);
        QCOMPARE(found->windows.size(), listed ? 2 : 1);
        QCOMPARE(found->windows.last().windowID, other);
        if (!listed)
            return;
        const CaptureWindow w = found->windows.first();
        QCOMPARE(w.windowID, id);
        QCOMPARE(w.frame, frame);
        // The old-style name is used only when the modern title is empty.
        QCOMPARE(w.title, title.isEmpty() ? wmName : title);
        QCOMPARE(w.application, QStringLiteral("Editor"));
        QCOMPARE(w.pid, QCoreApplication::applicationPid()); // from X-Resource: our own connection
        QCOMPARE(CaptureSource(w).surface(), QStringLiteral("window"));
        // The area is looked up afresh: w still holds the old frame, yet the moved position comes
        // back.
        m_others->move(id, QRect(70, 80, size.width(), size.height()));
        QCOMPARE(ScreenCapture::area(CaptureSource(w)), QRect(QPoint(70, 80), size));
    }

    // A display filter waits for named windows that are not there yet, up to five times 100 ms,
    // and then goes on without them. A window source has nothing to except, so it does not wait
    // even for a missing one.
    void filter_data() {
        QTest::addColumn<bool>("window");
        QTest::addColumn<QStringList>("including"); // "present", "missing", "late"
        QTest::addColumn<bool>("waits");            // the full 5 x 100 ms
        QTest::addColumn<QStringList>("excepted");
        QTest::newRow("window source, at once") << true << QStringList{"missing"} << false << QStringList{};
        QTest::newRow("display, nothing named") << false << QStringList{} << false << QStringList{};
        QTest::newRow("display, named window there")
            << false << QStringList{"present"} << false << QStringList{"present"};
        QTest::newRow("display, named window never appears")
            << false << QStringList{"missing"} << true << QStringList{};
        QTest::newRow("display, one there, one never")
            << false << QStringList{"present", "missing"} << true << QStringList{"present"};
        QTest::newRow("display, named window appears late")
            << false << QStringList{"late"} << false << QStringList{"late"};
    }

    void filter() {
        QFETCH(bool, window);
        QFETCH(QStringList, including);
        QFETCH(bool, waits);
        QFETCH(QStringList, excepted);
        const quint32 present = m_ours->createWindow(QRect(10, 10, 100, 50), 0xffff00);
        // Lies in our own id range, so it looks like a window of ours that has not been made yet.
        const quint32 missing = m_ours->resourceBase() + 0x10000; // never made
        // Reserved now, so the filter can be given the id before the window exists.
        const quint32 late = m_ours->newId();
        // The timer fires while QCoro::waitFor runs the event loop. At 150 ms the window misses
        // the first looks and is there well before the 400 ms limit.
        if (including.contains("late"))
            QTimer::singleShot(150, this,
                               [&] { m_ours->createWindow(QRect(10, 70, 100, 50), 0x00ffff, withId(late)); });
        const auto idOf = [&](const QString& name) {
            return name == "present" ? present : name == "missing" ? missing : late;
        };
        QList<quint32> ids;
        for (const auto& name : including)
            ids.append(idOf(name));

        const CaptureSource source =
            window ? CaptureSource(CaptureWindow{present, {}, {}, "Bar", 0}) : CaptureSource(mainDisplay());
        QElapsedTimer clock;
        clock.start();
        const auto built = QCoro::waitFor(ScreenCapture::filter(source, ids, own()));
        const qint64 elapsed = clock.elapsed();
        QVERIFY(built);
        // Five full waits add up to at least 500 ms. A filter that finds its windows must return
        // earlier, and the gap between 400 and 500 keeps the two cases apart.
        if (waits)
            QVERIFY2(elapsed >= 500, qPrintable(QString::number(elapsed)));
        else
            QVERIFY2(elapsed < 400, qPrintable(QString::number(elapsed)));
        QList<quint32> expected;
        for (const auto& name : excepted)
            expected.append(idOf(name));
        // Windows that never appeared are dropped from the list, and the rest keep the order in
        // which they were named.
        QCOMPARE(built->excepted, expected);
        QCOMPARE(built->source, source);
    }
    // A display recording with one of our windows named (the control bar) and others not (the
    // main window, a menu) equals, to the byte, the screen with the unnamed ones taken away.
    void hidesOurWindows_data() {
        QTest::addColumn<bool>("framed");
        QTest::newRow("no window manager") << false;
        QTest::newRow("inside a window manager's frame") << true;
    }

    void hidesOurWindows() {
        QFETCH(bool, framed);
        // The stripes reveal wallpaper painted back at the wrong place, which a plain colour would
        // hide.
        m_others->setStripedWallpaper(0x336699, 0x99cc33, 10);
        const quint32 editor = m_others->createWindow(QRect(100, 100, 500, 350), 0x00aa00, titled("Editor"));
        const QRect mainFrame(300, 200, 400, 300);
        quint32 mainTop = 0;
        // In the framed case the top-level window belongs to the other client and ours is its
        // child, so the owner of the top-level id alone does not show that it must be hidden.
        if (framed) {
            mainTop = m_others->createWindow(mainFrame, 0x202020);
            WindowOptions inside = titled("Tamsel");
            inside.parent = mainTop;
            m_ours->createWindow(QRect(QPoint(0, 0), mainFrame.size()), 0xdd0000, inside);
        } else {
            mainTop = m_ours->createWindow(mainFrame, 0xdd0000, titled("Tamsel"));
        }
        // Overlaps our main window from above, so it must stay whole when the window beneath it is
        // taken out.
        m_others->createWindow(QRect(550, 150, 200, 200), 0xaa00aa, titled("Viewer")); // above ours
        const quint32 bar = m_ours->createWindow(QRect(600, 400, 250, 120), 0xeeee00, titled("Control bar"));
        WindowOptions menuOptions;
        // Such a window bypasses the window manager and is missing from the client list below, yet
        // it has to be hidden too.
        menuOptions.overrideRedirect = true;
        const quint32 menu = m_ours->createWindow(QRect(150, 420, 120, 160), 0x00cccc, menuOptions);
        m_others->setClientList({editor});

        const QRect screen(QPoint(0, 0), screenSize);
        const auto before = m_others->grabScreen(screen);
        // The point lies inside the main window and left of the viewer, which begins at x = 550.
        // Without this check the test would pass if our window had never been shown.
        QVERIFY(isRed(before, screen.width(), QPoint(400, 300))); // ours really is on the screen

        const auto filter = QCoro::waitFor(ScreenCapture::filter(CaptureSource(mainDisplay()), {bar}, own()));
        QVERIFY(filter);
        QCOMPARE(filter->excepted, QList<quint32>{bar});
        // Queue, sink and stream are declared in this order so that the stream, which uses the
        // other two, is destroyed first.
        SerialExecutor queue("test-writer");
        FrameSink sink;
        CaptureStream stream(queue, sink.handler());
        QVERIFY(stream.start(*filter, screenSize));
        QVERIFY(sink.waitFor(1));
        stream.stop();
        const VideoFrame captured = sink.last();

        // Unmapping the top window takes the framed child away with it. The bar stays mapped,
        // because the filter named it and the recording must show it.
        m_others->unmap(mainTop);
        m_ours->unmap(menu);
        const auto truth = m_others->grabScreen(screen);
        QVERIFY(!isRed(truth, screen.width(), QPoint(400, 300)));
        // The screen goes through the same colour conversion as a frame, so even one differing
        // byte means a difference in the picture.
        const VideoFrame expected =
            VideoFrame::fromBGRA(truth.data(), screen.width() * 4, screen.width(), screen.height());
        QCOMPARE(differingBytes(captured, expected), 0);
    }

    // The screen's windows are redirected through Composite only while one of our windows that
    // must be hidden shows in the area: redirection costs the X server a copy of all drawing.
    void redirectsOnlyWhileOursShows_data() {
        QTest::addColumn<QString>("ours");  // none, hidden, named, outside, unmapped
        QTest::addColumn<bool>("ownKnown"); // the filter names our client
        QTest::addColumn<bool>("atFirst");
        QTest::addColumn<bool>("afterwards"); // hidden: unmapped; outside: moved in; unmapped: mapped
        QTest::newRow("no client of ours") << "hidden" << false << false << false;
        QTest::newRow("no window of ours") << "none" << true << false << false;
        QTest::newRow("ours in the area, then unmapped") << "hidden" << true << true << false;
        QTest::newRow("ours named") << "named" << true << false << false;
        QTest::newRow("ours off the area, then moved in") << "outside" << true << false << true;
        QTest::newRow("ours unmapped, then mapped") << "unmapped" << true << false << true;
    }

    // Whether the editor is redirected serves as the sign for the whole screen. The state is
    // checked after the first frame and again after our window has been hidden, moved or shown.
    void redirectsOnlyWhileOursShows() {
        QFETCH(QString, ours);
        QFETCH(bool, ownKnown);
        QFETCH(bool, atFirst);
        QFETCH(bool, afterwards);
        const quint32 editor = m_others->createWindow(QRect(100, 100, 400, 300), 0x00aa00, titled("Editor"));
        const QRect inside(300, 200, 300, 200);
        quint32 window = 0;
        if (ours != "none") {
            WindowOptions options = titled("Tamsel");
            options.map = ours != "unmapped";
            // From x = -600 a window 300 wide ends at -300, wholly off the screen though it is
            // mapped.
            window = m_ours->createWindow(ours == "outside" ? QRect(-600, -400, 300, 200) : inside, 0xdd0000,
                                          options);
        }
        QList<quint32> named;
        if (ours == "named")
            named.append(window);
        // Built by hand instead of through ScreenCapture::filter, so a row can leave our client
        // unknown.
        const CaptureFilter filter{CaptureSource(mainDisplay()), ownKnown ? own() : OwnClient{}, named};
        SerialExecutor queue("test-writer");
        FrameSink sink;
        CaptureStream stream(queue, sink.handler());
        QVERIFY(stream.start(filter, screenSize));
        QVERIFY(sink.waitFor(1));
        QCOMPARE(m_others->isRedirected(editor), atFirst);

        if (ours == "hidden")
            m_ours->unmap(window);
        else if (ours == "outside")
            m_ours->move(window, inside);
        else if (ours == "unmapped")
            m_ours->map(window);
        // The stream learns of the change from the X server a little later, so the state is
        // polled. The further 200 ms make sure it stays, and they are the real check in the rows
        // where nothing changes.
        QVERIFY(QTest::qWaitFor([&] { return m_others->isRedirected(editor) == afterwards; }, 5000));
        QTest::qWait(200);
        QCOMPARE(m_others->isRedirected(editor), afterwards);
        stream.stop();
    }

    // What is drawn under one of our hidden windows (a video under the notes panel) changes the
    // recording within a frame, although the screen itself shows no change.
    void changeUnderAHiddenWindow() {
        const quint32 editor = m_others->createWindow(QRect(100, 100, 400, 300), 0x00aa00, titled("Editor"));
        m_ours->createWindow(QRect(150, 150, 200, 150), 0xdd0000, titled("Notes"));
        SerialExecutor queue("test-writer");
        FrameSink sink;
        CaptureStream stream(queue, sink.handler());
        QVERIFY(stream.start(CaptureFilter{CaptureSource(mainDisplay()), own(), {}}, screenSize));
        QVERIFY(sink.waitFor(1));
        QTest::qWait(300); // whatever the start set off has settled
        const int green = lumaAt(sink.last(), QPoint(120, 120));
        QCOMPARE(lumaAt(sink.last(), QPoint(200, 200)), green); // the editor, painted back
        // Taken after the pause, so a late frame from the start is not mistaken for the change
        // made next.
        const int before = sink.count();

        // The rectangle is relative to the editor: on the screen it covers 160 to 239 in both
        // directions, inside the panel that begins at 150. No visible pixel changes.
        m_others->fill(editor, QRect(60, 60, 80, 80), 0x0000ff); // under our window only
        QVERIFY(sink.waitFor(before + 1));
        QVERIFY(lumaAt(sink.last(), QPoint(200, 200)) != green);
        QCOMPARE(lumaAt(sink.last(), QPoint(120, 120)), green);
        stream.stop();
    }

    // The start delivers one picture, and after that a frame comes only when something changes.
    // One change of colour must give exactly one more.
    void stillScreenDeliversNothing() {
        const quint32 editor = m_others->createWindow(QRect(100, 100, 400, 300), 0x00aa00, titled("Editor"));
        SerialExecutor queue("test-writer");
        FrameSink sink;
        CaptureStream stream(queue, sink.handler());
        QVERIFY(stream.start(CaptureFilter{CaptureSource(mainDisplay()), own(), {}}, screenSize));
        QVERIFY(sink.waitFor(1));
        QTest::qWait(500);
        QCOMPARE(sink.count(), 1);

        m_others->setColour(editor, 0x0000ff);
        QVERIFY(sink.waitFor(2));
        QTest::qWait(300);
        QCOMPARE(sink.count(), 2);
        QVERIFY(lumaAt(sink.last(), QPoint(200, 200)) != lumaAt(sink.last(), QPoint(50, 50)));
        const auto times = sink.times();
        // The frame times carry the real gap: the half second of stillness lies between the two
        // pictures, so the movie keeps its pace without frames in between.
        QVERIFY(times[1] - times[0] >= MediaTime(500, 1000));
        QCOMPARE(stream.framesDelivered(), quint64(2));
    }

    // Frames grabbed before stop() all reach the handler, even when the writer is slow and
    // several wait on its queue; none grabbed after it does.
    void stopDeliversWhatWasGrabbed() {
        const quint32 editor = m_others->createWindow(QRect(100, 100, 400, 300), 0x00aa00, titled("Editor"));
        SerialExecutor queue("test-writer");
        FrameSink sink;
        const auto record = sink.handler();
        // At 60 ms a frame the writer manages about 16 a second while the painter changes the
        // window every 10 ms, so frames pile up on the queue. The sink counts a frame only after
        // the sleep.
        CaptureStream stream(queue, [&](const VideoFrame& frame, MediaTime time) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60)); // a writer busy encoding
            record(frame, time);
        });
        QVERIFY(stream.start(CaptureFilter{CaptureSource(mainDisplay()), own(), {}}, screenSize));
        quint32 colour = 0;
        QTimer painter;
        QObject::connect(&painter, &QTimer::timeout,
                         [&] { m_others->setColour(editor, colour += 0x010203); });
        painter.start(10);
        QVERIFY(QTest::qWaitFor([&] { return stream.framesDelivered() >= 12; }, 10000));
        painter.stop();
        // Frames grabbed but not yet handled. At least two are needed, or stop() would have
        // nothing to wait for.
        const quint64 queued = stream.framesDelivered() - quint64(sink.count());
        // Frame times are compared with the steady clock here, so the moment is taken from that
        // clock just before stop().
        const MediaTime stopAt =
            MediaTime::fromNanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count());
        stream.stop();
        QVERIFY2(queued >= 2, qPrintable(QString::number(queued))); // the case this is about
        // Checked straight after stop() without waiting: it returns only when the queued frames
        // have gone through the handler.
        QCOMPARE(quint64(sink.count()), stream.framesDelivered());
        QVERIFY(sink.times().last() <= stopAt);
    }

    void pointerDrawnIn() {
        // One window over the whole screen gives an even background, so any other luma near the
        // pointer comes from the pointer.
        m_others->createWindow(QRect(QPoint(0, 0), screenSize), 0x000080, titled("Desktop"));
        m_others->setSquarePointer(16);
        m_others->warpPointer(QPoint(400, 300));
        SerialExecutor queue("test-writer");
        FrameSink sink;
        CaptureStream stream(queue, sink.handler());
        QVERIFY(stream.start(CaptureFilter{CaptureSource(mainDisplay()), own(), {}}, screenSize));
        QVERIFY(sink.waitFor(1));
        // 235 is white in video-range luma, where black is 16.
        const int white = 235, background = lumaAt(sink.last(), QPoint(100, 100));
        QCOMPARE(lumaAt(sink.last(), QPoint(404, 304)), white);
        // A pointer 16 pixels square at (400, 300) reaches to (415, 315), so this is its last
        // pixel, while 398 and 417 lie just outside.
        QCOMPARE(lumaAt(sink.last(), QPoint(415, 315)), white);
        QCOMPARE(lumaAt(sink.last(), QPoint(398, 298)), background);
        QCOMPARE(lumaAt(sink.last(), QPoint(417, 317)), background);

        // A pointer that moves is a change of its own.
        m_others->warpPointer(QPoint(800, 500));
        QVERIFY(sink.waitFor(2));
        QCOMPARE(lumaAt(sink.last(), QPoint(804, 504)), white);
        // The old place has to be repainted too, or the pointer would leave a trail.
        QCOMPARE(lumaAt(sink.last(), QPoint(404, 304)), background);
    }

    // A window is recorded from its own picture: what covers it does not show, a new size is
    // fitted into the fixed frame, and its end stops the stream.
    void windowCapture() {
        const quint32 editor = m_others->createWindow(QRect(100, 100, 640, 360), 0x00aa00, titled("Editor"));
        m_others->createWindow(QRect(0, 0, 300, 300), 0xdd0000, titled("Cover")); // over the editor
        const auto filter = QCoro::waitFor(
            ScreenCapture::filter(CaptureSource(CaptureWindow{editor, {}, {}, "Editor", 0}), {}, own()));
        QVERIFY(filter);
        SerialExecutor queue("test-writer");
        FrameSink sink;
        CaptureStream stream(queue, sink.handler());
        // Atomic because the callback may run on a thread other than the one that polls it.
        std::atomic<bool> stopped = false;
        stream.onStopped = [&] { stopped = true; };
        QVERIFY(stream.start(*filter, ScreenCapture::outputSize(640, 360)));
        QVERIFY(sink.waitFor(1));
        VideoFrame frame = sink.last();
        QCOMPARE(frame.width(), 640);
        QCOMPARE(frame.height(), 360);
        const int green = lumaAt(frame, QPoint(320, 180));
        // Window point (10, 10) is screen point (110, 110), which the cover hides on the screen.
        QCOMPARE(lumaAt(frame, QPoint(10, 10)), green); // under the cover on screen

        // At half the width and full height the picture keeps its scale and is centred in the 640
        // wide frame, leaving bars of (640 - 320) / 2 = 160 pixels. x = 10 falls in the left bar,
        // x = 320 in the picture.
        m_others->move(editor, QRect(100, 100, 320, 360));
        QVERIFY(sink.waitFor(2));
        frame = sink.last();
        QCOMPARE(frame.width(), 640);
        QCOMPARE(lumaAt(frame, QPoint(320, 180)), green);
        QCOMPARE(lumaAt(frame, QPoint(10, 180)), 16); // black on either side

        // Destroying the window ends its stream without a call to stop().
        m_others->destroy(editor);
        QVERIFY(QTest::qWaitFor([&] { return stopped.load(); }, 3000));
    }

    // Last: takes the X server away.
    void serverGoneStops() {
        SerialExecutor queue("test-writer");
        FrameSink sink;
        CaptureStream stream(queue, sink.handler());
        std::atomic<bool> stopped = false;
        stream.onStopped = [&] { stopped = true; };
        QVERIFY(stream.start(CaptureFilter{CaptureSource(mainDisplay()), own(), {}}, screenSize));
        QVERIFY(sink.waitFor(1));
        // The stream has to notice the lost connection by itself and report it. The stop() that
        // follows comes after the stream has already ended and must still return.
        m_xvfb.kill();
        QVERIFY(QTest::qWaitFor([&] { return stopped.load(); }, 3000));
        stream.stop();
    }
};

QTEST_GUILESS_MAIN(ScreenCaptureTest)
#include "tst_screen_capture.moc"
