// Cost of the camera background effect: CameraEffect::render at 520 x 520 from a 1280 x 720
// frame, the segmentation and the rest apart, for each kind of backdrop. Prints figures; the
// goal is a whole frame under 15 ms on one core. OpenCV runs single-threaded here as in the
// program, so thread CPU time is the cost on one core; wall time shows what the machine's load
// adds.

#include "camera/camera_effect.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace tamsel;

namespace {

// A busy 1280 x 720 frame: noise under a few large shapes, so every filter has work to do.
Picture busyFrame() {
    Picture frame = Picture::allocate(1280, 720);
    QRandomGenerator random(7);
    for (int y = 0; y < 720; ++y) {
        auto* row = reinterpret_cast<quint32*>(frame.mutableBits() + y * frame.stride());
        for (int x = 0; x < 1280; ++x) {
            const int dx = x - 640, dy = y - 300;
            const bool head = dx * dx + dy * dy < 120 * 120;
            const bool body = y > 420 && std::abs(dx) < 260;
            const quint32 base = head ? 0xD8A080 : body ? 0x3050A0 : 0x808070;
            row[x] = 0xFF000000 | (base ^ (random.generate() & 0x0F0F0F));
        }
    }
    return frame;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int frames = argc > 1 ? std::max(10, atoi(argv[1])) : 100;
    auto made = CameraEffect::create();
    if (!made) {
        std::fprintf(stderr, "bench_camera_effect: %s\n", qPrintable(made.error().description()));
        return 1;
    }
    auto& effect = **made;
    const Picture frame = busyFrame();
    Picture picture = Picture::allocate(1600, 1200);
    std::fill_n(picture.mutableBits(), picture.stride() * picture.height(), uchar(0x60));

    std::printf("CameraEffect::render, 1280x720 -> 520x520, %d frames each, median ms per frame\n", frames);
    std::printf("%-8s %14s %10s %10s %10s\n", "backdrop", "segmentation", "rest", "total", "wall");
    for (CameraBackground background :
         {CameraBackground::blur, CameraBackground::night, CameraBackground::image}) {
        std::vector<double> segmentation, rest, total, wall;
        for (int i = 0; i < frames + 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const auto out = effect.render(frame, background, picture, 520);
            const auto end = std::chrono::steady_clock::now();
            if (!out) {
                std::fprintf(stderr, "bench_camera_effect: render failed\n");
                return 1;
            }
            if (i < 5)
                continue; // warm-up: first allocations, the cached backdrops
            const auto t = effect.lastTiming();
            segmentation.push_back(t.segmentation);
            rest.push_back(t.rest);
            total.push_back(t.segmentation + t.rest);
            wall.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
        std::printf("%-8s %14.2f %10.2f %10.2f %10.2f\n", qPrintable(background.rawValue()),
                    median(segmentation), median(rest), median(total), median(wall));
    }

    // The bubble at 30 frames a second runs the model on every other frame and reuses its mask
    // on the next: the mean cost per frame of such a pair.
    std::printf("\nwith the mask reused on every other frame (the bubble at 30 fps), mean ms per frame\n");
    std::printf("%-8s %14s %10s %10s\n", "backdrop", "segmentation", "rest", "total");
    for (CameraBackground background :
         {CameraBackground::blur, CameraBackground::night, CameraBackground::image}) {
        double segmentation = 0, rest = 0;
        for (int i = 0; i < frames + 6; ++i) {
            const auto mask = i % 2 ? CameraEffect::Mask::reuse : CameraEffect::Mask::fresh;
            if (!effect.render(frame, background, picture, 520, mask)) {
                std::fprintf(stderr, "bench_camera_effect: render failed\n");
                return 1;
            }
            if (i < 6)
                continue;
            segmentation += effect.lastTiming().segmentation;
            rest += effect.lastTiming().rest;
        }
        std::printf("%-8s %14.2f %10.2f %10.2f\n", qPrintable(background.rawValue()), segmentation / frames,
                    rest / frames, (segmentation + rest) / frames);
    }
    return 0;
}
