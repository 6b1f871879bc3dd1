// The drawing overlay's cost on a private 1920 x 1080 Xvfb (no compositing manager, so the overlay
// is shaped to what it draws): the process's CPU per second of wall time with the pen on and
// nothing drawn, with one fading line (drawn, held 3 s, faded out in the fourth), and with the
// spotlight following a pointer that moves 60 times a second; then the time one display grab
// takes with and without the overlay and its drawings, plain and with one of our windows hidden
// (the capture then paints the screen itself, the overlay clipped to its shape). Prints figures;
// the goals are an idle overlay under 1 % of a core and under 2 ms added to a 1080p frame.
//
//   bench_drawing_overlay [seconds per run, default 8]

#include "controller/own_client.h"
#include "cpu_time.h"
#include "panels/floating_panel.h"
#include "tools/drawing_overlay.h"
#include "xvfb.h"

#include "capture/screen_capture.h"
#include "capture/x11/grabber_p.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <memory>

using namespace tamsel;

namespace {

struct Figures {
    double cpuPercent = 0;
    double paintsPerSecond = 0;
};

Figures measure(DrawingView* view, double seconds, const std::function<void()>& during = {}) {
    QTest::qWait(500);
    const int paints = view->paints();
    const double cpu = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    if (during)
        during();
    else
        QTest::qWait(int(seconds * 1000));
    const double elapsed = wall.nsecsElapsed() / 1e9;
    return {100 * (cpuSeconds() - cpu) / elapsed, (view->paints() - paints) / elapsed};
}

// A wavy line across the screen, drawn as the mouse would: 240 points.
void drawLine(DrawingView* view, int row) {
    view->press(QPointF(200, 200 + row));
    for (int i = 1; i < 240; ++i)
        view->drag(QPointF(200 + i * 6, 200 + row + 60 * std::sin(i / 12.0)));
    view->release();
}

double msPerGrab(const CaptureFilter& filter, int rounds) {
    auto grabber = x11::Grabber::open(filter);
    if (!grabber)
        return -1;
    for (int i = 0; i < 10; ++i) // warm-up: shared memory, the server's off-screen pictures
        (*grabber)->grab();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < rounds; ++i)
        (*grabber)->grab();
    return double(clock.nsecsElapsed()) / 1e6 / rounds;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 8;
    test::Xvfb xvfb;
    if (!test::Xvfb::available() || !xvfb.start(QSize(1920, 1080))) {
        std::printf("Xvfb is not available\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    test::XClient others;
    others.setStripedWallpaper(0x336699, 0x99cc33, 10);
    for (int i = 0; i < 6; ++i)
        others.createWindow(QRect(100 + i * 150, 80 + i * 90, 700, 500), 0x202020 + 0x203010 * i);

    auto overlay = std::make_unique<DrawingOverlay>(QGuiApplication::primaryScreen());
    DrawingView* view = overlay->view();
    (void)QTest::qWaitForWindowExposed(overlay->panel(), 10000);
    std::printf("drawing overlay on a 1920 x 1080 Xvfb, software Qt Quick, %.0f s per run\n", seconds);

    overlay->setPen(true);
    Figures idle = measure(view, seconds);
    std::printf("  pen on, nothing drawn:           %5.2f %% of a core, %4.1f repaints/s\n", idle.cpuPercent,
                idle.paintsPerSecond);

    // One fading line at a time, each over its whole life (3 s still, 1 s fading).
    Figures fading = measure(view, seconds, [&] {
        QElapsedTimer wall;
        wall.start();
        while (wall.elapsed() < seconds * 1000) {
            drawLine(view, 300);
            (void)QTest::qWaitFor([&] { return view->strokes().all().isEmpty(); }, 10000);
        }
    });
    std::printf("  one fading line (whole life):    %5.2f %% of a core, %4.1f repaints/s\n",
                fading.cpuPercent, fading.paintsPerSecond);
    drawLine(view, 300);
    (void)QTest::qWaitFor([&] { return uptime() >= *view->strokes().all().first().endedAt + 2.5; }, 10000);
    Figures lastSecond = measure(view, 0, [] { QTest::qWait(1000); });
    std::printf("  one fading line (its last 1 s):  %5.2f %% of a core, %4.1f repaints/s\n",
                lastSecond.cpuPercent, lastSecond.paintsPerSecond);
    (void)QTest::qWaitFor([&] { return view->strokes().all().isEmpty(); }, 10000);

    overlay->setSpot(true);
    QTimer moving;
    int step = 0;
    QObject::connect(&moving, &QTimer::timeout, [&] {
        ++step;
        others.warpPointer(
            QPoint(960 + int(300 * std::cos(step / 20.0)), 540 + int(300 * std::sin(step / 20.0))));
    });
    moving.start(1000 / 60);
    Figures spot = measure(view, seconds);
    moving.stop();
    std::printf("  spotlight, pointer moving:       %5.2f %% of a core, %4.1f repaints/s\n", spot.cpuPercent,
                spot.paintsPerSecond);
    overlay->setSpot(false);

    // The capture: one grab of the whole display with the overlay named.
    const OwnClient own = ownClient();
    auto found = ScreenCapture::sources(own);
    if (!found || found->displays.isEmpty())
        return 1;
    const CaptureSource display(found->displays.first());
    const CaptureFilter filter{display, own, {overlay->windowID()}};
    const int rounds = 50;
    QWindow hidden; // a window of ours the capture must hide, as the notes panel
    hidden.setFlags(Qt::Tool | Qt::FramelessWindowHint);
    hidden.setGeometry(1500, 60, 340, 260);

    // The machine may be busy: each figure is the best of five runs.
    const auto best = [&] {
        double least = 1e9;
        for (int i = 0; i < 5; ++i)
            least = std::min(least, msPerGrab(filter, rounds));
        return least;
    };
    const auto settle = [] { QTest::qWait(300); };
    std::printf("one 1920 x 1080 grab, best of 5 x %d (MIT-SHM, pointer drawn in):\n", rounds);
    overlay->panel()->orderOut();
    settle();
    const double without = best();
    overlay->panel()->orderFrontRegardless();
    settle();
    const double empty = best();
    overlay->setFade(false);
    for (int row = 0; row < 600; row += 120)
        drawLine(view, row);
    overlay->setSpot(true);
    settle();
    const double drawn = best();
    std::printf("  plain, no overlay:                     %.2f ms\n", without);
    std::printf("  plain, overlay with nothing drawn:     %.2f ms  (%+.2f ms)\n", empty, empty - without);
    std::printf("  plain, overlay with 5 lines + spot:    %.2f ms  (%+.2f ms; shape of %d rectangles)\n",
                drawn, drawn - without, int(view->shape().rectCount()));
    hidden.show();
    (void)QTest::qWaitForWindowExposed(&hidden, 10000);
    settle();
    const double hiddenDrawn = best();
    overlay->setSpot(false);
    view->clear();
    settle();
    const double hiddenEmpty = best();
    overlay->panel()->orderOut();
    settle();
    const double hiddenWithout = best();
    std::printf("  a window hidden, no overlay:           %.2f ms\n", hiddenWithout);
    std::printf("  a window hidden, overlay, nothing:     %.2f ms  (%+.2f ms)\n", hiddenEmpty,
                hiddenEmpty - hiddenWithout);
    std::printf("  a window hidden, overlay, 5 lines:     %.2f ms  (%+.2f ms)\n", hiddenDrawn,
                hiddenDrawn - hiddenWithout);
    return 0;
}
