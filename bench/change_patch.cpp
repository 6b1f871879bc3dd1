// A screen whose changes can be counted, for bench/record_vs_x11grab: a small window above
// everything shows a frame number, 12 bits as squares (white is 1, most significant first, 32
// pixels each, at 32,32), and draws the next number 30 times a second on a fixed grid until it
// is killed. Each number is drawn with one request, so no grab sees half of it. Reading a movie
// back (the squares' centres in each decoded frame) tells which numbers reached it. With LOG,
// each number's line there says when the X server had drawn it ("number nanoseconds", on
// CLOCK_MONOTONIC, read after a round trip): how long each number was on screen, so that one the
// server showed for a moment only (this program woke late, two numbers came at once) is not
// counted as a change a recorder missed.
//   change_patch [LOG]

#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

constexpr int bits = 12;
constexpr int square = 32;
constexpr int left = 32;
constexpr int top = 32;
constexpr long frameNs = 1'000'000'000L / 30;

volatile std::sig_atomic_t stopping = 0;

void stop(int) {
    stopping = 1;
}

} // namespace

int main(int argc, char** argv) {
    FILE* log = nullptr;
    if (argc > 1 && !(log = std::fopen(argv[1], "w"))) {
        std::fprintf(stderr, "change_patch: cannot write %s\n", argv[1]);
        return 1;
    }
    if (log)
        setvbuf(log, nullptr, _IOLBF, 0); // read while the program runs
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "change_patch: cannot reach the X display\n");
        return 1;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint16_t width = bits * square, height = square;
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, left, top, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, window, width, height);
    const xcb_gcontext_t white = xcb_generate_id(c), black = xcb_generate_id(c);
    xcb_create_gc(c, white, pixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                  std::vector<uint32_t>{screen->white_pixel, 0}.data());
    xcb_create_gc(c, black, pixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                  std::vector<uint32_t>{screen->black_pixel, 0}.data());

    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (unsigned n = 0; !stopping; ++n) {
        std::vector<xcb_rectangle_t> ones, zeros;
        for (int b = 0; b < bits; ++b) {
            const xcb_rectangle_t r{int16_t(b * square), 0, square, square};
            ((n >> (bits - 1 - b)) & 1 ? ones : zeros).push_back(r);
        }
        xcb_poly_fill_rectangle(c, pixmap, white, uint32_t(ones.size()), ones.data());
        xcb_poly_fill_rectangle(c, pixmap, black, uint32_t(zeros.size()), zeros.data());
        xcb_copy_area(c, pixmap, window, white, 0, 0, 0, 0, width, height);
        if (n % 30 == 0) { // stay above the player's window
            const uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        }
        xcb_flush(c);
        if (log) { // the answer comes once the server has drawn the number
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            timespec drawn{};
            clock_gettime(CLOCK_MONOTONIC, &drawn);
            std::fprintf(log, "%u %lld\n", n, (long long)drawn.tv_sec * 1'000'000'000LL + drawn.tv_nsec);
        }
        if (xcb_connection_has_error(c))
            return 1;
        next.tv_nsec += frameNs;
        if (next.tv_nsec >= 1'000'000'000L) {
            next.tv_nsec -= 1'000'000'000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    xcb_disconnect(c);
    if (log)
        std::fclose(log);
    return 0;
}
