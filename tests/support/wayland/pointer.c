// The test world's mouse: a virtual pointer on the compositor's seat (the headless seat has no
// pointer of its own), driven by lines on standard input, each answered with "ok" once the
// compositor has handled it:
//   move X Y      the pointer to (X, Y) on the output, in pixels
//   press         the left button down
//   release       the left button up
//   click X Y     move there, press, release
// The output's size comes from argv[1] and argv[2] (1920 1080 when left out). A move glides there
// in small steps, as a hand does: XWayland takes a pointer that jumps across its windows for one
// that moved twice as far.

#include "virtual-pointer-v1-client-protocol.h"

#include <wayland-client.h>

#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static struct zwlr_virtual_pointer_manager_v1* manager;
static struct wl_seat* seat;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
    (void)data;
    (void)version;
    if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
    else if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static uint32_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

int main(int argc, char** argv) {
    const uint32_t width = argc > 2 ? (uint32_t)atoi(argv[1]) : 1920;
    const uint32_t height = argc > 2 ? (uint32_t)atoi(argv[2]) : 1080;
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "pointer: no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!manager) {
        fprintf(stderr, "pointer: the compositor offers no virtual pointer\n");
        return 1;
    }
    struct zwlr_virtual_pointer_v1* pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    wl_display_roundtrip(display);
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");

    int at_x = 0, at_y = 0; // where the pointer is
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        int x = 0, y = 0;
        const int moved = sscanf(line, "%*s %d %d", &x, &y) == 2;
        const int click = strncmp(line, "click", 5) == 0;
        if ((strncmp(line, "move", 4) == 0 || click) && moved) {
            const int dx = x - at_x, dy = y - at_y;
            const int distance = abs(dx) > abs(dy) ? abs(dx) : abs(dy);
            const int steps = distance / 4 + 1;
            for (int i = 1; i <= steps; ++i) {
                const int px = at_x + dx * i / steps, py = at_y + dy * i / steps;
                zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), (uint32_t)px, (uint32_t)py, width,
                                                        height);
                zwlr_virtual_pointer_v1_frame(pointer);
                if (i % 8 == 0)
                    wl_display_roundtrip(display);
            }
            at_x = x;
            at_y = y;
        }
        if (strncmp(line, "press", 5) == 0 || click) {
            zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
            zwlr_virtual_pointer_v1_frame(pointer);
        }
        if (strncmp(line, "release", 7) == 0 || click) {
            if (click) // a click the receiving toolkit sees as press, then release
                wl_display_roundtrip(display);
            zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(pointer);
        }
        if (wl_display_roundtrip(display) < 0)
            return 1;
        printf("ok\n");
    }
    zwlr_virtual_pointer_v1_destroy(pointer);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
