/*
 * Makes a wlroots-style compositor redraw its outputs by mapping a transparent one-pixel overlay
 * on each and damaging it twice. A background thread with its own Wayland connection does all the
 * protocol work: it lists the globals, creates the layer surfaces, waits for their configures,
 * commits the buffer, lingers and then releases everything. The owning object shares only an
 * atomic flag and an eventfd with it, through which finish() cuts any wait short. Where a needed
 * interface is missing the thread just ends, and the caller is not told.
 */
#include "capture/portal/compositor_wake.h"

#include "layer-shell-v1-client-protocol.h"

#include <QLoggingCategory>
#include <QtGlobal>

#include <wayland-client.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(lcWake, "tamsel.capture.wake", QtWarningMsg)

namespace tamsel::portal {

namespace {

constexpr qint64 configureWait = 2'000'000'000; // for the compositor's first answers
constexpr qint64 secondCommit = 250'000'000;    // the damage again, in case the first was taken
constexpr qint64 lifetime = 3'000'000'000;      // the surfaces go after this at the latest
constexpr uint32_t overlayLayer = 3;
constexpr uint32_t anchorTopLeft = 1 | 4; // top | left

qint64 monotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The surface on one output. It serves as listener data by address, so it must not move once its
// layer surface exists.
struct Overlay {
    wl_output* output = nullptr;
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;
    uint32_t serial = 0;
    bool configured = false;
    // Starts true because there is no serial to acknowledge before the first configure.
    bool acked = true; // the last configure was acknowledged
    bool closed = false;
};

} // namespace

struct CompositorWake::State {
    int wake = -1; // eventfd: finish() pokes the thread's poll()
    std::atomic<bool> finished{false};
    std::thread thread;

    // The thread's alone.
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    zwlr_layer_shell_v1* layerShell = nullptr;
    bool screenCopy = false;       // the compositor copies its screen the wlroots way
    std::vector<Overlay> overlays; // one for each output known at the first round trip
    bool listing = true;           // outputs that come later are left alone
    wl_buffer* buffer = nullptr;

    ~State() {
        if (wake >= 0)
            ::close(wake);
    }

    // Reads and dispatches the compositor's events until `done` holds, finish() was called, the
    // connection failed or `until` (CLOCK_MONOTONIC) passed; answers whether `done` holds.
    bool pump(const std::function<bool()>& done, qint64 until) {
        // The condition is tested before the finish and error checks, so a result that has already
        // arrived still counts as success.
        while (!done()) {
            if (finished || wl_display_get_error(display) != 0)
                return false;
            // libwayland refuses to prepare a read while events are queued, so those are
            // dispatched first. A successful prepare must then be paired with either a read or a
            // cancel, on every path below.
            while (wl_display_prepare_read(display) != 0)
                wl_display_dispatch_pending(display);
            // Sends our buffered requests before sleeping; otherwise the compositor might never
            // see the request whose answer is awaited.
            wl_display_flush(display);
            const qint64 left = until - monotonicNow();
            if (left <= 0) {
                wl_display_cancel_read(display);
                return done();
            }
            // The eventfd is never drained here: after finish() it stays readable, so a poll that
            // starts later returns at once too.
            pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake, POLLIN, 0}};
            const timespec timeout{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
            const int ready = ::ppoll(fds, 2, &timeout, nullptr);
            if (ready > 0 && (fds[0].revents & POLLIN))
                wl_display_read_events(display);
            else
                wl_display_cancel_read(display);
            // Runs the listeners, which is where the state that `done` looks at changes.
            wl_display_dispatch_pending(display);
        }
        return true;
    }

    // One round trip: every event the compositor sent before it has been handled.
    bool roundTrip() {
        bool done = false;
        static const wl_callback_listener listener{[](void* data, wl_callback* callback, uint32_t) {
            *static_cast<bool*>(data) = true;
            wl_callback_destroy(callback);
        }};
        wl_callback* callback = wl_display_sync(display);
        wl_callback_add_listener(callback, &listener, &done);
        if (pump([&] { return done; }, monotonicNow() + configureWait))
            return true;
        // The listener did not run, so the callback still exists and points at the local `done`;
        // it has to go before this frame does.
        if (!done)
            wl_callback_destroy(callback);
        return false;
    }

    // A 1 x 1 buffer, every byte 0: a fully transparent pixel.
    bool makeBuffer() {
        const int fd = memfd_create("tamsel-wake", MFD_CLOEXEC);
        if (fd < 0)
            return false;
        // Growing the empty file fills it with zeros, which gives the one 4-byte pixel its
        // transparent value.
        if (ftruncate(fd, 4) != 0) {
            ::close(fd);
            return false;
        }
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, 4);
        buffer = wl_shm_pool_create_buffer(pool, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888);
        // The buffer keeps the pool's memory alive, so neither the pool nor our descriptor is
        // needed from here on.
        wl_shm_pool_destroy(pool);
        ::close(fd);
        return buffer != nullptr;
    }

    // Attaches and damages anew each time, so that a commit with the same pixel still counts as a
    // change. The pixel is never rewritten, which lets all overlays share one buffer without
    // waiting for its release.
    void damage(Overlay& o) {
        wl_surface_attach(o.surface, buffer, 0, 0);
        wl_surface_damage(o.surface, 0, 0, 1, 1);
        wl_surface_commit(o.surface);
    }

    void run();
    void release();
};

namespace {

using State = CompositorWake::State;

// Binds the first global of each needed kind and one overlay per output. The screencopy manager is
// only noted, as a sign of the kind of compositor, and never bound. A bind may not ask for more
// than the advertised version, hence the minimum for the compositor.
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    auto* s = static_cast<State*>(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !s->compositor)
        s->compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, std::min<uint32_t>(version, 4)));
    else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !s->shm)
        s->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 && !s->layerShell)
        s->layerShell = static_cast<zwlr_layer_shell_v1*>(
            wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, 1));
    else if (std::strcmp(interface, "zwlr_screencopy_manager_v1") == 0)
        s->screenCopy = true;
    else if (std::strcmp(interface, wl_output_interface.name) == 0 && s->listing)
        s->overlays.push_back(
            Overlay{static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1))});
}

void onGlobalRemoved(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener{onGlobal, onGlobalRemoved};

// Only the newest serial is kept; clearing `acked` makes the next commit acknowledge it. A
// configure that arrives after the first commit is therefore answered by the second.
void onConfigure(void* data, zwlr_layer_surface_v1*, uint32_t serial, uint32_t, uint32_t) {
    auto* o = static_cast<Overlay*>(data);
    o->serial = serial;
    o->configured = true;
    o->acked = false;
}

void onClosed(void* data, zwlr_layer_surface_v1*) {
    static_cast<Overlay*>(data)->closed = true;
}

const zwlr_layer_surface_v1_listener layerListener{onConfigure, onClosed};

} // namespace

void CompositorWake::State::run() {
    pthread_setname_np(pthread_self(), "tamsel-wake");
    // Without this check libwayland would fall back to its default socket name.
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return;
    display = wl_display_connect(nullptr);
    if (!display) {
        qCDebug(lcWake) << "no Wayland display to wake";
        return;
    }
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, this);
    const bool answered = roundTrip();
    // From here on the vector must not grow: a new output announced during a later pump would
    // reallocate it and leave the listeners with dangling pointers.
    listing = false;
    if (!answered || !compositor || !shm || !layerShell || !screenCopy || overlays.empty()) {
        qCDebug(lcWake) << "not a wlroots desktop with a layer shell: nothing to wake";
        release();
        return;
    }
    if (!makeBuffer()) {
        release();
        return;
    }
    // The overlays' listeners point into the vector, which is complete by now.
    for (Overlay& o : overlays) {
        o.surface = wl_compositor_create_surface(compositor);
        wl_region* nowhere = wl_compositor_create_region(compositor); // no input reaches us
        wl_surface_set_input_region(o.surface, nowhere);
        wl_region_destroy(nowhere);
        o.layer = zwlr_layer_shell_v1_get_layer_surface(layerShell, o.surface, o.output, overlayLayer,
                                                        "tamsel-capture-wake");
        zwlr_layer_surface_v1_add_listener(o.layer, &layerListener, &o);
        zwlr_layer_surface_v1_set_size(o.layer, 1, 1);
        zwlr_layer_surface_v1_set_anchor(o.layer, anchorTopLeft);
        wl_surface_commit(o.surface); // no buffer yet: the compositor answers with a configure
    }
    const qint64 began = monotonicNow();
    // The result is ignored on purpose: outputs that answered in time are used even if another
    // stayed silent.
    pump(
        [this] {
            return std::all_of(overlays.begin(), overlays.end(),
                               [](const Overlay& o) { return o.configured || o.closed; });
        },
        began + configureWait);
    const auto commit = [this] {
        for (Overlay& o : overlays) {
            // Attaching a buffer before the first configure is a protocol error, and a closed
            // surface no longer shows anything.
            if (!o.configured || o.closed)
                continue;
            if (!o.acked) { // each configure once: a serial acknowledged again is an error
                zwlr_layer_surface_v1_ack_configure(o.layer, o.serial);
                o.acked = true;
            }
            damage(o);
        }
        wl_display_flush(display);
    };
    commit();
    qCDebug(lcWake) << "overlays mapped on" << overlays.size() << "outputs";
    const auto never = [] { return false; };
    pump(never, monotonicNow() + secondCommit);
    if (!finished)
        commit();
    // The lifetime counts from `began`, not from the first commit: with configures after 0.1 s,
    // the damage falls at about 0.1 s and 0.35 s and the overlays go at 3 s.
    pump(never, began + lifetime);
    if (const int error = wl_display_get_error(display))
        qCDebug(lcWake) << "the compositor closed the connection:" << error;
    else
        qCDebug(lcWake) << "overlays taken away" << (finished ? "after the picture came" : "unasked");
    release();
}

// Needs an open display, but copes with a set-up that stopped halfway, since whatever was not
// created is null. Each layer surface goes before the wl_surface it gives a role to, and the
// connection goes last.
void CompositorWake::State::release() {
    for (Overlay& o : overlays) {
        if (o.layer)
            zwlr_layer_surface_v1_destroy(o.layer);
        if (o.surface)
            wl_surface_destroy(o.surface);
        if (o.output)
            wl_output_destroy(o.output);
    }
    overlays.clear();
    if (buffer)
        wl_buffer_destroy(buffer);
    if (layerShell)
        zwlr_layer_shell_v1_destroy(layerShell);
    if (shm)
        wl_shm_destroy(shm);
    if (compositor)
        wl_compositor_destroy(compositor);
    if (registry)
        wl_registry_destroy(registry);
    buffer = nullptr;
    layerShell = nullptr;
    shm = nullptr;
    compositor = nullptr;
    registry = nullptr;
    // Sends the queued destroy requests before the socket closes.
    wl_display_flush(display);
    wl_display_disconnect(display);
    display = nullptr;
}

CompositorWake::CompositorWake()
    : m_state(std::make_unique<State>()) {}

// Does not wait for the compositor. Without an eventfd no thread starts, and the returned object
// does nothing.
std::unique_ptr<CompositorWake> CompositorWake::start() {
    std::unique_ptr<CompositorWake> wake(new CompositorWake);
    State& s = *wake->m_state;
    s.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The reference stays valid when the returned pointer moves, because the state has its own
    // heap allocation and the destructor joins the thread before freeing it.
    if (s.wake >= 0)
        s.thread = std::thread([&s] { s.run(); });
    return wake;
}

CompositorWake::~CompositorWake() {
    finish();
    if (m_state->thread.joinable())
        m_state->thread.join();
}

// Returns without waiting for the overlays to go; the destructor does that. The flag is set before
// the write, so the woken thread finds it, and a repeated call does nothing.
void CompositorWake::finish() {
    if (m_state->finished.exchange(true) || m_state->wake < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(m_state->wake, &one, sizeof one);
}

} // namespace tamsel::portal
