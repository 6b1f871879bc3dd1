// Loaded (LD_PRELOAD) into xdg-desktop-portal-wlr 0.7 of the test world only. That portal starts
// a cast only when the compositor offers a DMA-BUF format for screencopy, which a software-rendered
// headless sway never does. Here every shared-memory `buffer` event of a screencopy frame is
// followed by a `linux_dmabuf` event of the same format and size, delivered to the portal's own
// handler; the portal then goes on to negotiate ordinary shared-memory buffers with PipeWire.
// Nothing outside the test world loads this.
//
// The test world also plays a desktop that is slow with its pictures: with
// TAMSEL_TEST_FIRST_FRAME_DELAY_MS=N the first copied frame is handed to the portal N ms late
// (its loop is held that long, as on a loaded machine), and with N = -1 no frame ever is.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);
uint32_t wl_proxy_get_version(struct wl_proxy* proxy);

typedef void (*frame_buffer_fn)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                                uint32_t height, uint32_t stride);
typedef void (*frame_dmabuf_fn)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                                uint32_t height);
typedef void (*frame_ready_fn)(void* data, struct wl_proxy* frame, uint32_t tv_sec_hi, uint32_t tv_sec_lo,
                               uint32_t tv_nsec);

// zwlr_screencopy_frame_v1 events: buffer, flags, ready, failed, damage, linux_dmabuf, buffer_done.
enum { event_buffer = 0, event_ready = 2, event_linux_dmabuf = 5, event_count = 7 };

struct wrapped {
    struct wl_proxy* frame;
    void (**original)(void);
};

// The portal copies one frame at a time; a small ring of the latest frames is plenty.
#define ring_size 64
static struct wrapped ring[ring_size];
static unsigned ring_next;
static pthread_mutex_t ring_lock = PTHREAD_MUTEX_INITIALIZER;

static void (**original_of(struct wl_proxy* frame))(void) {
    void (**found)(void) = 0;
    pthread_mutex_lock(&ring_lock);
    for (unsigned i = 0; i < ring_size; ++i)
        if (ring[i].frame == frame)
            found = ring[i].original;
    pthread_mutex_unlock(&ring_lock);
    return found;
}

static uint32_t drm_fourcc(uint32_t shm_format) {
    if (shm_format == 0)   // WL_SHM_FORMAT_ARGB8888
        return 0x34325241; // DRM_FORMAT_ARGB8888 'AR24'
    if (shm_format == 1)   // WL_SHM_FORMAT_XRGB8888
        return 0x34325258; // DRM_FORMAT_XRGB8888 'XR24'
    return shm_format;     // every other wl_shm code is the DRM fourcc itself
}

static void on_buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width, uint32_t height,
                      uint32_t stride) {
    void (**original)(void) = original_of(frame);
    if (!original)
        return;
    ((frame_buffer_fn)original[event_buffer])(data, frame, format, width, height, stride);
    if (wl_proxy_get_version(frame) >= 3 && original[event_linux_dmabuf])
        ((frame_dmabuf_fn)original[event_linux_dmabuf])(data, frame, drm_fourcc(format), width, height);
}

static void on_ready(void* data, struct wl_proxy* frame, uint32_t tv_sec_hi, uint32_t tv_sec_lo,
                     uint32_t tv_nsec) {
    static int readies;
    void (**original)(void) = original_of(frame);
    if (!original)
        return;
    const char* delay = getenv("TAMSEL_TEST_FIRST_FRAME_DELAY_MS");
    const long ms = delay ? strtol(delay, 0, 10) : 0;
    if (ms < 0)
        return; // the frame never reaches the portal, nor does any after it
    if (ms > 0 && readies++ == 0) {
        struct timespec hold = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&hold, &hold) != 0) {
        }
    }
    ((frame_ready_fn)original[event_ready])(data, frame, tv_sec_hi, tv_sec_lo, tv_nsec);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
    static int (*next)(struct wl_proxy*, void (**)(void), void*);
    if (!next)
        *(void**)&next = dlsym(RTLD_NEXT, "wl_proxy_add_listener"); // the POSIX way to take a function
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0)
        return next(proxy, implementation, data);

    // One copy of the listener per frame, the buffer event replaced.
    static void (*tables[ring_size][event_count])(void);
    pthread_mutex_lock(&ring_lock);
    const unsigned slot = ring_next++ % ring_size;
    memcpy(tables[slot], implementation, sizeof tables[slot]);
    tables[slot][event_buffer] = (void (*)(void))on_buffer;
    tables[slot][event_ready] = (void (*)(void))on_ready;
    ring[slot].frame = proxy;
    ring[slot].original = implementation;
    pthread_mutex_unlock(&ring_lock);
    return next(proxy, tables[slot], data);
}
