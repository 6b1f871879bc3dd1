/*
 * Puts text on the Wayland clipboard through the wlroots data-control protocol, over a display
 * connection of its own. connect() finds the seat and the manager, creates the device and lets a
 * socket notifier drive dispatch() whenever the compositor writes. setText() only offers the text:
 * the bytes stay in m_text and are written by send() each time somebody pastes. m_source is
 * non-null while we have a live offer; the compositor ends it through cancelled(), and finished()
 * ends the use of the device altogether.
 */
#include "controller/wayland_clipboard.h"

#include "data-control-v1-client-protocol.h"

#include <QSocketNotifier>

#include <wayland-client.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace tamsel {

namespace {

// The names a text goes by: Wayland clients ask for the MIME types, X11 clients (through
// XWayland's bridge) for the old atoms.
constexpr const char* textTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT",
                                     "STRING"};

// The protocol's C callbacks: `data` is the WaylandClipboard given when the listener was added, so
// these only pass the event on to the object.
void onSend(void* data, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
    static_cast<WaylandClipboard*>(data)->send(source, fd);
}

void onCancelled(void* data, zwlr_data_control_source_v1* source) {
    static_cast<WaylandClipboard*>(data)->cancelled(source);
}

const zwlr_data_control_source_v1_listener sourceListener = {onSend, onCancelled};

// What others put on the clipboard is not read: each offer is let go when the next selection
// names it.
void onDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}

void onSelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    if (offer)
        zwlr_data_control_offer_v1_destroy(offer);
}

void onFinished(void* data, zwlr_data_control_device_v1*) {
    static_cast<WaylandClipboard*>(data)->finished();
}

const zwlr_data_control_device_v1_listener deviceListener = {onDataOffer, onSelection, onFinished};

struct Globals {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
};

// Called for each global the compositor announces; the first seat and the first manager are kept,
// and later ones are ignored.
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && !globals->manager)
        globals->manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat)
        globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

} // namespace

std::unique_ptr<WaylandClipboard> WaylandClipboard::connect() {
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return nullptr;
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return nullptr;
    Globals globals;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &globals);
    // The round trip returns only after the compositor has handled the registry request, so the
    // globals announced by then have been through onGlobal. Without both of them there is no
    // clipboard, and whichever was bound is released before the connection closes.
    if (wl_display_roundtrip(display) < 0 || !globals.manager || !globals.seat) {
        if (globals.manager)
            zwlr_data_control_manager_v1_destroy(globals.manager);
        if (globals.seat)
            wl_seat_destroy(globals.seat);
        wl_registry_destroy(registry);
        wl_display_disconnect(display);
        return nullptr;
    }
    std::unique_ptr<WaylandClipboard> clipboard(new WaylandClipboard);
    clipboard->m_display = display;
    clipboard->m_registry = registry;
    clipboard->m_seat = globals.seat;
    clipboard->m_manager = globals.manager;
    clipboard->m_device = zwlr_data_control_manager_v1_get_data_device(globals.manager, globals.seat);
    // The listener gets the raw pointer, which stays valid when the unique_ptr is moved to the
    // caller; it must be in place before events are dispatched.
    zwlr_data_control_device_v1_add_listener(clipboard->m_device, &deviceListener, clipboard.get());
    clipboard->m_notifier =
        new QSocketNotifier(wl_display_get_fd(display), QSocketNotifier::Read, clipboard.get());
    QObject::connect(clipboard->m_notifier, &QSocketNotifier::activated, clipboard.get(),
                     [c = clipboard.get()] { c->dispatch(); });
    clipboard->flush();
    return clipboard;
}

WaylandClipboard::~WaylandClipboard() {
    // The notifier watches the display's descriptor and so goes first; the protocol objects
    // follow, and the connection they belong to is closed last.
    delete m_notifier;
    if (m_source)
        zwlr_data_control_source_v1_destroy(m_source);
    if (m_device)
        zwlr_data_control_device_v1_destroy(m_device);
    if (m_manager)
        zwlr_data_control_manager_v1_destroy(m_manager);
    if (m_seat)
        wl_seat_destroy(m_seat);
    if (m_registry)
        wl_registry_destroy(m_registry);
    if (m_display)
        wl_display_disconnect(m_display);
}

void WaylandClipboard::setText(const QString& text) {
    if (!m_device)
        return;
    // The old source is destroyed here, so m_text can be replaced: send() serves just the current
    // source.
    if (m_source)
        zwlr_data_control_source_v1_destroy(m_source);
    m_text = text.toUtf8();
    m_source = zwlr_data_control_manager_v1_create_data_source(m_manager);
    zwlr_data_control_source_v1_add_listener(m_source, &sourceListener, this);
    // Types can be offered only before the source becomes the selection.
    for (const char* type : textTypes)
        zwlr_data_control_source_v1_offer(m_source, type);
    zwlr_data_control_device_v1_set_selection(m_device, m_source);
    flush();
}

void WaylandClipboard::clearIf(const QString& text) {
    // Clears only a selection still known to be ours and holding exactly this text: after
    // cancelled() m_source is null, so what another program copied since stays.
    if (!m_device || !m_source || m_text != text.toUtf8())
        return;
    zwlr_data_control_device_v1_set_selection(m_device, nullptr);
    zwlr_data_control_source_v1_destroy(m_source);
    m_source = nullptr;
    m_text.clear();
    flush();
}

// Someone pastes: the text goes down the pipe they gave, whole, then the pipe is closed.
void WaylandClipboard::send(zwlr_data_control_source_v1* source, int fd) {
    // A reader that went away must not end the application with SIGPIPE: the signal is held back
    // while writing and any raised meanwhile taken off again.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    // For a source that is no longer current nothing is written, and the reader just sees the pipe
    // close.
    if (source == m_source) {
        qsizetype written = 0;
        while (written < m_text.size()) {
            // A pipe may take only part: if 4 of 10 bytes go, the next round writes the remaining
            // 6 from offset 4.
            const ssize_t n = ::write(fd, m_text.constData() + written, size_t(m_text.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += n;
        }
    }
    ::close(fd);
    // A zero timeout takes a pending SIGPIPE without waiting. It has to happen before the old mask
    // returns, or the signal would be delivered at that moment.
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void WaylandClipboard::cancelled(zwlr_data_control_source_v1* source) {
    zwlr_data_control_source_v1_destroy(source);
    // Only the current source takes the text with it; for another one just the object is
    // destroyed.
    if (source == m_source) {
        m_source = nullptr;
        m_text.clear();
    }
}

void WaylandClipboard::finished() {
    // The compositor took the device away (its seat went): nothing can be set any more.
    zwlr_data_control_device_v1_destroy(m_device);
    // The null device makes setText() and clearIf() return early and keeps the destructor from
    // destroying it twice.
    m_device = nullptr;
}

void WaylandClipboard::dispatch() {
    // Runs the listeners above for the events that arrived, on the thread of the notifier.
    if (wl_display_dispatch(m_display) < 0) {
        // The compositor is gone: nothing more comes.
        m_notifier->setEnabled(false);
        return;
    }
    // Requests made by the handlers, such as destroying an offer, are only queued until flushed.
    flush();
}

void WaylandClipboard::flush() {
    wl_display_flush(m_display);
}

} // namespace tamsel
