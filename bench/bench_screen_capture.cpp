// Prints what one grab of a 1920 x 1080 display costs under a private Xvfb: a plain grab, a grab
// that hides one of our windows, the NV12 conversion, and the CPU a still screen costs a stream.

#include "capture/capture_stream.h"
#include "capture/screen_capture.h"
#include "capture/x11/grabber_p.h"
#include "cpu_time.h"
#include "media/serial_executor.h"
#include "xvfb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>

using namespace tamsel;

namespace {

// Mean time of one grab in milliseconds, or -1 when the grabber cannot be opened. `hid` tells only
// about the last grab and is left untouched on failure.
double msPerGrab(const CaptureFilter& filter, int rounds, bool* hid = nullptr) {
    auto grabber = x11::Grabber::open(filter);
    if (!grabber) {
        std::printf("cannot grab: %s\n", qPrintable(grabber.error().description()));
        return -1;
    }
    (*grabber)->grab(); // warm-up: shared memory, caches
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < rounds; ++i)
        (*grabber)->grab();
    if (hid)
        *hid = (*grabber)->lastGrabHid();
    // 200 rounds in one second give 1e9 / 1e6 / 200 = 5 ms.
    return double(clock.nsecsElapsed()) / 1e6 / rounds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QSize size(1920, 1080);
    test::Xvfb xvfb;
    if (!test::Xvfb::available() || !xvfb.start(size)) {
        std::printf("Xvfb is not available\n");
        return 1;
    }
    // Two X connections, because windows are told apart by the client that made them: `ours` plays
    // this program, `others` the rest of the desktop.
    test::XClient others, ours;
    others.setStripedWallpaper(0x336699, 0x99cc33, 10);
    for (int i = 0; i < 6; ++i)
        others.createWindow(QRect(100 + i * 150, 80 + i * 90, 700, 500), 0x202020 + 0x203010 * i);
    // The bar lies inside the main window, and the foreign window created next overlaps the main
    // window's right edge, so the hidden window is not simply a free-standing rectangle.
    const quint32 main = ours.createWindow(QRect(500, 300, 800, 500), 0xdd0000);
    const quint32 bar = ours.createWindow(QRect(900, 700, 400, 80), 0xeeee00);
    others.createWindow(QRect(1200, 200, 500, 400), 0x00aa00);
    // The X server gives each client its own range of resource ids; base and mask identify the
    // windows of `ours`.
    const OwnClient own{ours.resourceBase(), ours.resourceMask()};

    auto found = ScreenCapture::sources(own);
    if (!found || found->displays.isEmpty())
        return 1;
    const CaptureSource display(found->displays.first());
    const int rounds = 200;
    bool hid = false;
    std::printf("1920 x 1080 display, %d grabs each (Xvfb, MIT-SHM, pointer drawn in)\n", rounds);
    std::printf("  plain grab (no client of ours):          %.2f ms\n",
                msPerGrab(CaptureFilter{display, {}, {}}, rounds));
    std::printf("  our main window hidden, bar kept:        %.2f ms\n",
                msPerGrab(CaptureFilter{display, own, {bar}}, rounds, &hid));
    if (!hid)
        std::printf("  (warning: nothing was hidden)\n");
    // With the main window unmapped only the kept bar remains of ours, so this run has the cost of
    // looking without that of hiding.
    ours.unmap(main);
    std::printf("  ours named only (tree walk, no hiding):  %.2f ms\n",
                msPerGrab(CaptureFilter{display, own, {bar}}, rounds));
    // Mapped again because the stream below uses the same filter and should find the main window
    // on screen.
    ours.map(main);

    // 1920 * 1080 * 4 = 8,294,400 bytes, filled before the clock starts so that first touching the
    // memory is not timed.
    std::vector<uchar> pixels(size_t(size.width()) * size.height() * 4, 0x80);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < rounds; ++i)
        VideoFrame::fromBGRA(pixels.data(), size.width() * 4, size.width(), size.height());
    std::printf("  BGRA to NV12 (libyuv):                   %.2f ms\n",
                double(clock.nsecsElapsed()) / 1e6 / rounds);

    // A still screen: the stream asks for the pointer 30 times a second and grabs nothing.
    SerialExecutor queue("bench-writer");
    // Atomic, since the callback may count on another thread while main reads. The queue and the
    // counter are declared before the stream, so they outlive it.
    std::atomic<int> frames = 0;
    CaptureStream stream(queue, [&](const VideoFrame&, MediaTime) { ++frames; });
    if (!stream.start(CaptureFilter{display, own, {bar}}, size))
        return 1;
    // Lets the start-up pass; frames that arrive by then are subtracted through `first`.
    QThread::msleep(300);
    const int first = frames;
    const double cpuBefore = cpuSeconds();
    QThread::sleep(3);
    const double cpu = cpuSeconds() - cpuBefore;
    stream.stop();
    // 0.06 s of CPU over the 3 seconds would print as 0.06 / 3 * 1000 = 20 ms per second.
    std::printf("still screen, 3 s: %d frames, %.1f ms CPU per second in this process\n", frames - first,
                cpu / 3 * 1000);
    return 0;
}
