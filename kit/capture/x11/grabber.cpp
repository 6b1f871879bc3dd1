/*
 * Takes pictures of a monitor's area or of one window from the X server, with the pointer blended
 * in. open() sets up damage reports, event selection and a pixel buffer for one of the two modes.
 * readEvents() then turns X events into "changed" or "gone", and grab() delivers a frame. A grab's
 * round trips can pull events off the socket, so hasQueuedEvents() has to be asked before waiting
 * on fileDescriptor(). Pictures point into a buffer the next grab overwrites.
 */
#include "capture/x11/grabber_p.h"

#include "capture/cursor_image.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h> // xcb_poll_for_reply
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <QSet>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tamsel::x11 {

namespace {

// Requests whose failure means the frame is incomplete are sent unchecked: their errors arrive
// in the event queue, and errorsSince() looks for them once the grab's last reply is in.
bool sequenceAtOrAfter(uint32_t sequence, uint32_t since) {
    // The signed difference survives the wrap at 2^32: sequence 5 against since 0xfffffffe gives
    // 7, so it counts as later, where a plain comparison would say earlier. Sequence 9 against 10
    // gives -1.
    return int32_t(sequence - since) >= 0; // xcb widens the server's sequence numbers to 32 bits
}

// X carries positions and sizes in 16 bits, so the rectangle must fit them. Callers pass
// rectangles already clipped to the recorded area.
xcb_rectangle_t rectangle(const QRect& r) {
    return {int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())};
}

} // namespace

// A failure at any step drops the half-built Grabber, and its destructor unmaps whatever buffer
// was attached by then.
Result<std::unique_ptr<Grabber>> Grabber::open(const CaptureFilter& filter) {
    auto connection = Connection::open();
    if (!connection)
        return fail(connection.error());
    std::unique_ptr<Grabber> g(new Grabber());
    g->m_c = std::move(*connection);
    g->m_filter = filter;
    xcb_connection_t* c = g->m_c->get();

    // The table from visual to picture format has to be filled before setUpDisplay(), which
    // creates its pictures with formatOf().
    Reply<xcb_render_query_pict_formats_reply_t> formats(
        xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr));
    if (!formats)
        return fail(platformError(QStringLiteral("The X server lists no picture formats.")));
    for (auto screens = xcb_render_query_pict_formats_screens_iterator(formats.get()); screens.rem;
         xcb_render_pictscreen_next(&screens))
        for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem;
             xcb_render_pictdepth_next(&depths))
            for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem;
                 xcb_render_pictvisual_next(&visuals))
                g->m_formats.insert(visuals.data->visual, visuals.data->format);

    Result<void> ready = filter.source.isDisplay() ? g->setUpDisplay(*filter.source.display())
                                                   : g->setUpWindow(*filter.source.window());
    if (!ready)
        return fail(ready.error());
    // Cursor changes anywhere, so that a new pointer shape counts as a change.
    xcb_xfixes_select_cursor_input(c, g->m_c->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    g->watchMotion();
    // The selections above may still sit in xcb's output buffer. Unsent, they would leave a caller
    // waiting on a silent socket.
    xcb_flush(c);
    return g;
}

// Failure is tolerated: m_inputOpcode is then not set here and handle() gets no raw motion to act
// on. The pointer's position still comes from the question each grab asks.
void Grabber::watchMotion() {
    if (const auto opcode = selectRawInput(*m_c, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION))
        m_inputOpcode = *opcode;
}

Grabber::~Grabber() {
    // The server undoes the redirections, damage objects and segment when the connection closes.
    if (m_shmAddress)
        shmdt(m_shmAddress);
}

// Prefers the monitor's present frame to the listed one, which may be out of date. When no monitor
// has the id, the listed rectangle is recorded and m_followsMonitor is not set.
Result<void> Grabber::setUpDisplay(const CaptureDisplay& display) {
    xcb_connection_t* c = m_c->get();
    m_isDisplay = true;
    m_displayID = display.displayID;
    m_area = display.frame;
    for (const auto& d : monitors(*m_c))
        if (d.displayID == display.displayID) {
            m_area = d.frame;
            m_followsMonitor = true;
        }
    // The server refuses to read pixels beyond the root window. A 1920 x 1080 frame at x = 1000 on
    // a screen 1920 wide is cut to 920 x 1080.
    m_area &= QRect(0, 0, m_c->screen()->width_in_pixels, m_c->screen()->height_in_pixels);
    if (m_area.isEmpty())
        return fail(platformError(QStringLiteral("The display is not on the screen.")));
    m_startSize = m_area.size();

    // The windows are redirected through Composite only while one of ours must be hidden: see
    // keepRedirection(). A change of the screen's size or monitors is followed.
    m_damage = xcb_generate_id(c);
    // At this level the server reports again when the bounding box of the collected damage grows.
    // grabDisplay() empties it each time, so later drawing is reported anew.
    xcb_damage_create(c, m_damage, m_c->root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, m_c->root(), XCB_CW_EVENT_MASK, &events);
    xcb_randr_select_input(c, m_c->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);

    // Without IncludeInferiors a picture of the root would leave out the windows lying on it.
    m_rootPicture = xcb_generate_id(c);
    const uint32_t includeInferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_render_create_picture(c, m_rootPicture, m_c->root(), formatOf(m_c->screen()->root_visual),
                              XCB_RENDER_CP_SUBWINDOW_MODE, &includeInferiors);
    makeScratch();
    // Four bytes per pixel: 1920 x 1080 needs 8,294,400 bytes.
    return ensureShm(size_t(m_area.width()) * size_t(m_area.height()) * 4);
}

// Builds the off-screen picture in which windows are hidden, as large as m_area and of the root's
// depth. It must be called again whenever m_area changes size; the old pair is freed first, since
// its ids are overwritten below.
void Grabber::makeScratch() {
    xcb_connection_t* c = m_c->get();
    if (m_scratch) {
        xcb_render_free_picture(c, m_scratchPicture);
        xcb_free_pixmap(c, m_scratch);
    }
    m_scratch = xcb_generate_id(c);
    xcb_create_pixmap(c, m_c->screen()->root_depth, m_scratch, m_c->root(), uint16_t(m_area.width()),
                      uint16_t(m_area.height()));
    m_scratchPicture = xcb_generate_id(c);
    xcb_render_create_picture(c, m_scratchPicture, m_scratch, formatOf(m_c->screen()->root_visual), 0,
                              nullptr);
}

// Brings m_area in line with the present screen. False means nothing is left to record, which
// readEvents() reports as gone. The root's size is asked anew because the one in screen() dates
// from the opening of the connection.
bool Grabber::followDisplay() {
    xcb_connection_t* c = m_c->get();
    Reply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, m_c->root()), nullptr));
    if (!root)
        return false;
    // With no monitor to follow, the current area is kept and merely clipped to the new screen.
    QRect area = m_area;
    if (m_followsMonitor) {
        std::optional<QRect> frame;
        for (const auto& d : monitors(*m_c))
            if (d.displayID == m_displayID)
                frame = d.frame;
        if (!frame)
            return false; // the monitor was switched off or unplugged
        area = *frame;
    }
    area &= QRect(0, 0, root->width, root->height);
    if (area.isEmpty())
        return false;
    // The pixel buffer is not touched here: readPixels() enlarges it at the next grab if the new
    // area needs more.
    if (area != m_area) {
        m_area = area;
        makeScratch();
        m_ownership.clear();
    }
    return true;
}

// Prepares recording of a single window from its own off-screen picture, so that windows covering
// it do not show. A window that is not viewable yet is accepted; grabWindow() gives no picture
// until it is mapped.
Result<void> Grabber::setUpWindow(const CaptureWindow& window) {
    xcb_connection_t* c = m_c->get();
    m_isDisplay = false;
    m_window = window.windowID;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, m_window), nullptr));
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, m_window), nullptr));
    if (!geometry || !attributes)
        return fail(platformError(QStringLiteral("The window is gone.")));
    // X reports the size without the border, so the border is kept apart: it shifts the contents
    // inside the window's pixmap.
    m_windowSize = QSize(geometry->width, geometry->height);
    m_windowBorder = geometry->border_width;
    m_windowMapped = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    m_startSize = m_windowSize;

    // Checked at once, because grabWindow() can name the window's pixmap only while the window is
    // redirected.
    Reply<xcb_generic_error_t> error(xcb_request_check(
        c, xcb_composite_redirect_window_checked(c, m_window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
    if (error)
        return fail(platformError(QStringLiteral("The X server refused to redirect the window.")));
    // Brings the resize, map, unmap and destroy events from which handle() keeps m_windowSize,
    // m_windowBorder and m_windowMapped current.
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, m_window, XCB_CW_EVENT_MASK, &events);
    m_damage = xcb_generate_id(c);
    xcb_damage_create(c, m_damage, m_window, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    return ensureShm(size_t(m_windowSize.width()) * size_t(m_windowSize.height()) * 4);
}

// Leaves either the shared segment or m_copy at least `bytes` large. Buffers grow but do not
// shrink: with 8,294,400 bytes in hand, a 1280 x 720 picture (3,686,400) reuses them. Growing may
// unmap the old segment, so pictures handed out before must no longer be used.
Result<void> Grabber::ensureShm(size_t bytes) {
    if (bytes <= m_shmBytes || bytes <= m_copy.size())
        return {};
    xcb_connection_t* c = m_c->get();
    // The address is cleared before a new segment is tried: if that fails, readPixels() sees null
    // and takes the m_copy path.
    if (m_shmAddress) {
        xcb_shm_detach(c, m_shmSegment);
        shmdt(m_shmAddress);
        m_shmAddress = nullptr;
        m_shmBytes = 0;
    }
    if (m_c->hasShm()) {
        m_shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (m_shmId >= 0) {
            void* address = shmat(m_shmId, nullptr, 0);
            // shmat() reports failure as -1, not as a null pointer.
            if (address != reinterpret_cast<void*>(-1)) {
                m_shmSegment = xcb_generate_id(c);
                // Waits for the verdict, since a server on another machine cannot attach a local
                // segment. Such a refusal leads to the copy below, not to an error.
                Reply<xcb_generic_error_t> error(
                    xcb_request_check(c, xcb_shm_attach_checked(c, m_shmSegment, uint32_t(m_shmId), 0)));
                // Once the server holds it, the segment can be marked for removal: it goes away
                // with the last of us, even after a crash.
                shmctl(m_shmId, IPC_RMID, nullptr);
                if (!error) {
                    m_shmAddress = static_cast<uchar*>(address);
                    m_shmBytes = bytes;
                    return {};
                }
                // Already marked for removal, the segment disappears with this last mapping.
                shmdt(address);
            } else {
                // Nobody attached it, so it has to be removed here or it would outlive the
                // process.
                shmctl(m_shmId, IPC_RMID, nullptr);
            }
        }
    }
    // A server elsewhere (or without MIT-SHM) sends the pixels over the connection instead.
    m_copy.resize(bytes);
    return {};
}

int Grabber::fileDescriptor() const {
    return xcb_get_file_descriptor(m_c->get());
}

// Tells whether readEvents() has work that the socket would not announce: events set aside by
// errorsSince(), a pointer move or events xcb has already read. An event taken from xcb's queue to
// find out cannot be put back, so it goes to m_pending.
bool Grabber::hasQueuedEvents() {
    if (m_pointerAsked)
        takePointer(false, true);
    if (!m_pending.empty() || m_pointerMoved || m_layoutChanged)
        return true;
    if (auto* event = xcb_poll_for_queued_event(m_c->get())) {
        m_pending.emplace_back(event);
        return true;
    }
    return false;
}

// Works off the events set aside earlier before newer ones, so that state such as the window's
// size follows the server's order. `gone` means the source or the connection is lost.
Grabber::Events Grabber::readEvents() {
    Events events;
    while (!m_pending.empty()) {
        handle(m_pending.front().get(), events);
        m_pending.pop_front();
    }
    while (auto* raw = xcb_poll_for_event(m_c->get())) {
        Reply<xcb_generic_event_t> event(raw);
        handle(event.get(), events);
    }
    // One monitor change can bring several events. Handling them after the loop costs one
    // followDisplay() for the batch, and keeps its round trips out of handle().
    if (m_layoutChanged) {
        m_layoutChanged = false;
        if (followDisplay())
            events.changed = true;
        else
            events.gone = true;
    }
    // Comes after followDisplay(), whose round trips may have brought the pointer's answer in as
    // well.
    if (m_pointerAsked)
        takePointer(false, true);
    if (m_pointerMoved) {
        m_pointerMoved = false;
        events.changed = true;
    }
    if (m_c->broken())
        events.gone = true;
    return events;
}

// Updates the cached state from one event and sets `changed` when a new picture is worth taking.
// The mask removes the bit that marks events sent by other clients. Extension events are numbered
// from a base the server assigns, hence the sums below.
void Grabber::handle(xcb_generic_event_t* event, Events& events) {
    const uint8_t type = event->response_type & 0x7f;
    if (type == 0) // an error of a request whose frame has been dealt with already
        return;
    if (type == XCB_GE_GENERIC) {
        const auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        // Raw motion just marks that the pointer stirred; where it went is learned from
        // askPointer().
        if (m_inputOpcode && generic->extension == m_inputOpcode &&
            generic->event_type == XCB_INPUT_RAW_MOTION)
            m_pointerStirred = true;
        return;
    }
    if (type == m_c->damageEvent() + XCB_DAMAGE_NOTIFY) {
        const auto* damage = reinterpret_cast<xcb_damage_notify_event_t*>(event);
        // Damage coordinates are relative to the damaged drawable. Comparing them with m_area is
        // meaningful for the root's damage object alone, so the others count without a look at the
        // area.
        const QRect area(damage->area.x, damage->area.y, damage->area.width, damage->area.height);
        // A watched window lies under a hidden one, in the area.
        if (!m_isDisplay || damage->damage != m_damage || area.intersects(m_area))
            events.changed = true;
        return;
    }
    if (m_isDisplay && (type == m_c->randrEvent() + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                        type == m_c->randrEvent() + XCB_RANDR_NOTIFY)) {
        m_layoutChanged = true;
        return;
    }
    // The new shape is fetched by drawPointer() at the next grab, so several shape changes between
    // two frames cost one request. A display recording ignores changes while the pointer is
    // outside its area.
    if (type == m_c->xfixesEvent() + XCB_XFIXES_CURSOR_NOTIFY) {
        m_cursorStale = true;
        if (!m_isDisplay || m_area.contains(m_pointer))
            events.changed = true;
        return;
    }
    // With windows of ours to hide, a top-level that comes, goes or moves can change what must be
    // hidden (and whether the windows must be redirected): the next grab looks again.
    const bool hiding = m_isDisplay && m_filter.own.resourceMask != 0;
    switch (type) {
    // A window of ours may have entered or left any frame, so every cached answer is dropped, not
    // just the one for this window.
    case XCB_CREATE_NOTIFY:
    case XCB_REPARENT_NOTIFY:
        m_ownership.clear();
        events.changed = events.changed || hiding;
        return;
    case XCB_DESTROY_NOTIFY: {
        const auto* destroy = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
        m_ownership.remove(destroy->window);
        m_watched.remove(destroy->window); // the server let go of its damage object
        if (!m_isDisplay && destroy->window == m_window)
            events.gone = true;
        events.changed = events.changed || hiding;
        return;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        if (m_isDisplay && configure->window == m_c->root())
            m_layoutChanged = true; // the screen changed size, or its monitors changed
        else
            events.changed = events.changed || hiding;
        // A mere move leaves the window's own picture as it is and triggers nothing. A border
        // change counts like a resize, because the pixmap includes the border.
        if (!m_isDisplay && configure->window == m_window) {
            const QSize size(configure->width, configure->height);
            if (size != m_windowSize || configure->border_width != m_windowBorder) {
                m_windowSize = size;
                m_windowBorder = configure->border_width;
                forgetWindowPixmap(); // the old one still holds the old size; name the new one
                events.changed = true;
            }
        }
        return;
    }
    // Mapping gives a redirected window a new pixmap, so the name held for the old one is given
    // up.
    case XCB_MAP_NOTIFY:
        if (!m_isDisplay && reinterpret_cast<xcb_map_notify_event_t*>(event)->window == m_window) {
            m_windowMapped = true;
            forgetWindowPixmap();
            events.changed = true;
        }
        events.changed = events.changed || hiding;
        return;
    // An unmapped window, a minimized one for instance, is not gone: grabs yield nothing until it
    // is mapped again.
    case XCB_UNMAP_NOTIFY:
        if (!m_isDisplay && reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == m_window)
            m_windowMapped = false;
        events.changed = events.changed || hiding;
        return;
    default:
        return;
    }
}

// Keeps at most one question under way. The flag is reset when asking, not when the answer
// arrives, so motion after the question marks the pointer as stirred again.
void Grabber::askPointer() {
    if (m_pointerAsked)
        return;
    m_pointerCookie = xcb_query_pointer(m_c->get(), m_c->root());
    m_pointerAsked = true;
    m_pointerStirred = false; // the answer tells where the motion so far led
    xcb_flush(m_c->get());
}

// Collects the answer to askPointer(). `wait` blocks for it, otherwise an answer still on its way
// is left for later. With `report` a move asks for a new frame; grabs pass false, as they draw the
// new position themselves.
void Grabber::takePointer(bool wait, bool report) {
    if (!m_pointerAsked)
        return;
    xcb_connection_t* c = m_c->get();
    Reply<xcb_query_pointer_reply_t> reply;
    if (wait) {
        reply.reset(xcb_query_pointer_reply(c, m_pointerCookie, nullptr));
    } else {
        void* answer = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (!xcb_poll_for_reply(c, m_pointerCookie.sequence, &answer, &error))
            return; // not in yet
        std::free(error);
        reply.reset(static_cast<xcb_query_pointer_reply_t*>(answer));
    }
    // An error counts as an answer too; otherwise no further question could be asked.
    m_pointerAsked = false;
    if (reply && notePointer(QPoint(reply->root_x, reply->root_y)) && report)
        m_pointerMoved = true;
}

// Stores the position and says whether the move calls for a new picture. The first position known
// is not a move.
bool Grabber::notePointer(QPoint now) {
    if (m_pointerKnown && now == m_pointer)
        return false;
    const QPoint before = m_pointer;
    const bool first = !m_pointerKnown;
    m_pointer = now;
    m_pointerKnown = true;
    if (first)
        return false;
    if (!m_isDisplay)
        return true; // the window moves too; the grab decides whether the pointer shows
    // Cursor images are small; a margin keeps a pointer that just left the area from lingering.
    const QRect near = m_area.adjusted(-64, -64, 64, 64);
    // For an area of 1920 x 1080 at 0,0 the margin reaches x = 1983. A move from 1900 to 2500
    // counts, so that the old pointer is wiped from the picture; one from 2500 to 2600 does not.
    return near.contains(now) || near.contains(before);
}

// An unknown visual gives 0, which paintWithoutOurWindows() takes as a window it cannot paint.
xcb_render_pictformat_t Grabber::formatOf(xcb_visualid_t visual) const {
    return m_formats.value(visual, 0);
}

// Says whether a top-level is or contains a window of `own`, and whether one of those is excepted
// from hiding. Answers are cached, as each search costs round trips; handle() drops them when
// windows are created, reparented or destroyed.
Grabber::Ownership Grabber::ownership(xcb_window_t topLevel) {
    auto cached = m_ownership.constFind(topLevel);
    if (cached != m_ownership.constEnd())
        return *cached;
    const OwnClient& own = m_filter.own;
    Ownership result;
    const auto look = [&](xcb_window_t w) {
        if (own.owns(w)) {
            result.ours = true;
            if (m_filter.excepted.contains(w))
                result.named = true;
        }
    };
    look(topLevel);
    // A window manager puts our window inside a frame of its own, sometimes one level deeper.
    xcb_connection_t* c = m_c->get();
    std::vector<xcb_window_t> level{topLevel};
    // The first pass looks at the children of the top-level, the second at their children.
    // Anything deeper is not found.
    for (int depth = 0; depth < 2 && !level.empty(); ++depth) {
        std::vector<xcb_window_t> next;
        for (xcb_window_t w : level) {
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
            // The window vanished meanwhile; the rest of its level is still searched.
            if (!tree)
                continue;
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                look(children[i]);
                next.push_back(children[i]);
            }
        }
        level = std::move(next);
    }
    m_ownership.insert(topLevel, result);
    return result;
}

// Reports whether a request numbered `sequence` or later failed. It reads just what xcb has
// already queued, so it must follow a reply to the last request in question: the server answers in
// order, and earlier errors are then in. Other events met on the way are kept for readEvents(),
// older errors dropped.
bool Grabber::errorsSince(unsigned int sequence) {
    bool failed = false;
    while (auto* raw = xcb_poll_for_queued_event(m_c->get())) {
        Reply<xcb_generic_event_t> event(raw);
        if ((event->response_type & 0x7f) == 0) {
            if (sequenceAtOrAfter(event->full_sequence, sequence))
                failed = true;
            continue;
        }
        m_pending.push_back(std::move(event));
    }
    return failed;
}

std::optional<GrabbedImage> Grabber::grab() {
    return m_isDisplay ? grabDisplay() : grabWindow();
}

// Copies a rectangle, given in the drawable's own coordinates, into the segment or m_copy. The
// image returned points into that buffer and lasts until the next read.
std::optional<GrabbedImage> Grabber::readPixels(xcb_drawable_t drawable, int x, int y, int width,
                                                int height) {
    xcb_connection_t* c = m_c->get();
    const size_t bytes = size_t(width) * size_t(height) * 4;
    if (!ensureShm(bytes))
        return std::nullopt;
    if (m_shmAddress) {
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, m_shmSegment, 0),
            nullptr));
        // The reply carries no pixels but tells that the server has finished writing them to the
        // segment, so they must not be read before it.
        if (!reply)
            return std::nullopt;
        return GrabbedImage{m_shmAddress, width * 4, width, height};
    }
    Reply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y),
                                          uint16_t(width), uint16_t(height), ~0u),
                            nullptr));
    // A drawable with fewer than 32 bits per pixel sends less data than expected; copying `bytes`
    // would then read past the reply.
    if (!reply || size_t(xcb_get_image_data_length(reply.get())) < bytes)
        return std::nullopt;
    m_copy.resize(std::max(m_copy.size(), bytes));
    std::memcpy(m_copy.data(), xcb_get_image_data(reply.get()), bytes);
    return GrabbedImage{m_copy.data(), width * 4, width, height};
}

// Lists the visible top-levels, bottom to top as the server returns them, and works out which to
// hide. `hidden` is relative to the area's corner, ready for the scratch picture, while `bounds`
// stays in root coordinates, like the frames.
std::optional<Grabber::Survey> Grabber::survey() {
    xcb_connection_t* c = m_c->get();
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, m_c->root()), nullptr));
    if (!tree)
        return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    // Ask for everything at once: one round trip's wait for the whole list.
    std::vector<xcb_get_window_attributes_cookie_t> attributeCookies(count);
    std::vector<xcb_get_geometry_cookie_t> geometryCookies(count);
    for (int i = 0; i < count; ++i) {
        attributeCookies[i] = xcb_get_window_attributes(c, children[i]);
        geometryCookies[i] = xcb_get_geometry(c, children[i]);
    }
    Survey result;
    for (int i = 0; i < count; ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, attributeCookies[i], nullptr));
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometryCookies[i], nullptr));
        // Windows that vanished since the list was made are skipped, as are input-only ones, which
        // draw nothing.
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
            continue;
        // The position is that of the border's outer corner, but the size excludes the border: 800
        // x 600 with a border of 2 occupies 804 x 604.
        const QRect frame(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
        result.shown.push_back({children[i], frame, g->border_width, g->depth, a->visual, false});
    }
    for (auto& w : result.shown) {
        const Ownership o = ownership(w.id);
        w.excluded = o.ours && !o.named;
        const QRect clipped = w.frame & m_area;
        // With the area starting at 1920,0, a window of ours at 2000,100 gives a hidden rectangle
        // at 80,100. One wholly outside the area needs no hiding and causes no redirection.
        if (w.excluded && !clipped.isEmpty()) {
            result.hidden.push_back(rectangle(clipped.translated(-m_area.topLeft())));
            result.bounds |= clipped;
        }
    }
    return result;
}

// Brings redirection and the extra damage objects in line with this frame's survey; null means
// nothing to hide. It must run before paintWithoutOurWindows(), which can name the pixmaps of
// redirected windows only.
void Grabber::keepRedirection(const Survey* survey) {
    xcb_connection_t* c = m_c->get();
    const bool needed = survey && !survey->hidden.empty();
    // Every top-level keeps a picture of its own off screen while redirected, so that windows
    // under ours can be painted back. Automatic: the server still shows them as before, but it
    // costs the server a copy of everything drawn, so only while something must be hidden.
    if (needed && !m_redirected)
        xcb_composite_redirect_subwindows(c, m_c->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    else if (!needed && m_redirected)
        xcb_composite_unredirect_subwindows(c, m_c->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    m_redirected = needed;

    // Drawing under a hidden window never reaches the screen, so the root's DAMAGE misses it:
    // watch the windows beneath with DAMAGE of their own (on their off-screen pictures).
    QSet<xcb_window_t> beneath;
    if (needed)
        for (const auto& w : survey->shown)
            if (!w.excluded && w.frame.intersects(survey->bounds))
                beneath.insert(w.id);
    // Windows no longer near a hidden one lose their damage object here. Those that stay keep
    // theirs, so changes collected since the subtraction in grabDisplay() are not lost.
    for (auto it = m_watched.begin(); it != m_watched.end();) {
        if (beneath.contains(it.key())) {
            ++it;
            continue;
        }
        xcb_damage_destroy(c, it.value()); // an error for a window gone meanwhile is ignored
        it = m_watched.erase(it);
    }
    for (const xcb_window_t w : beneath) {
        if (m_watched.contains(w))
            continue;
        const xcb_damage_damage_t damage = xcb_generate_id(c);
        // This level reports once and then stays quiet until the damage is subtracted, which
        // grabDisplay() does at the start of each frame.
        xcb_damage_create(c, damage, w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        m_watched.insert(w, damage);
    }
}

// Copies the area as the screen shows it, then repaints just the hidden rectangles: background
// first, then the other windows from bottom to top. Most requests go unchecked, so the result is
// valid only if errorsSince() finds nothing afterwards.
void Grabber::paintWithoutOurWindows(const Survey& survey) {
    xcb_connection_t* c = m_c->get();
    const std::vector<TopLevel>& shown = survey.shown;
    const std::vector<xcb_rectangle_t>& hidden = survey.hidden;
    const QRect bounds = survey.bounds;
    const QPoint origin = m_area.topLeft();
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, m_rootPicture, 0, m_scratchPicture, int16_t(origin.x()),
                         int16_t(origin.y()), 0, 0, 0, 0, uint16_t(m_area.width()),
                         uint16_t(m_area.height()));
    // The clip confines all painting below to the hidden rectangles, in scratch coordinates.
    // Outside them the copy of the screen stays as it is.
    const xcb_xfixes_region_t region = xcb_generate_id(c);
    xcb_xfixes_create_region(c, region, uint32_t(hidden.size()), hidden.data());
    xcb_xfixes_set_picture_clip_region(c, m_scratchPicture, region, 0, 0);

    // The desktop behind: the wallpaper that desktop tools publish on the root, else black.
    bool wallpaperDrawn = false;
    const auto wallpaper = property32(*m_c, m_c->root(), m_c->atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP);
    if (!wallpaper.isEmpty() && wallpaper.first() != 0) {
        const xcb_render_picture_t picture = xcb_generate_id(c);
        // Checked, unlike its neighbours: a root property naming a pixmap that no longer exists
        // should lead to black, whereas an unchecked error would make errorsSince() reject the
        // frame.
        Reply<xcb_generic_error_t> error(xcb_request_check(
            c, xcb_render_create_picture_checked(c, picture, wallpaper.first(),
                                                 formatOf(m_c->screen()->root_visual), 0, nullptr)));
        if (!error) {
            xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, picture, 0, m_scratchPicture, int16_t(origin.x()),
                                 int16_t(origin.y()), 0, 0, 0, 0, uint16_t(m_area.width()),
                                 uint16_t(m_area.height()));
            xcb_render_free_picture(c, picture);
            wallpaperDrawn = true;
        }
    }
    if (!wallpaperDrawn) {
        const xcb_rectangle_t all = rectangle(QRect(QPoint(0, 0), m_area.size()));
        xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, m_scratchPicture, {0, 0, 0, 0xffff}, 1, &all);
    }

    // Then every window that is not hidden, bottom to top, from its own picture, in its shape.
    const xcb_xfixes_region_t clip = xcb_generate_id(c);
    for (const auto& w : shown) {
        // Windows above ours are painted as well, since the background has just covered their part
        // of the rectangle too.
        if (w.excluded || !w.frame.intersects(bounds))
            continue;
        const xcb_render_pictformat_t format = formatOf(w.visual);
        if (!format)
            continue;
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        // If the window was unmapped since the survey, this fails and the whole frame is given up.
        xcb_composite_name_window_pixmap(c, w.id, pixmap);
        const xcb_render_picture_t picture = xcb_generate_id(c);
        xcb_render_create_picture(c, picture, pixmap, format, 0, nullptr);
        const QPoint at = w.frame.topLeft() - origin;
        xcb_xfixes_create_region_from_window(c, clip, w.id, XCB_SHAPE_SK_BOUNDING);
        // The bounding shape is relative to the inside of the border.
        xcb_xfixes_translate_region(c, clip, int16_t(at.x() + w.border), int16_t(at.y() + w.border));
        // What remains is the window's shape within the hidden rectangles, so neither its cut-out
        // corners nor the rest of the picture are painted over.
        xcb_xfixes_intersect_region(c, clip, region, clip);
        xcb_xfixes_set_picture_clip_region(c, m_scratchPicture, clip, 0, 0);
        // Windows with an alpha channel are blended over what lies below, as the server shows them.
        xcb_render_composite(c, w.depth == 32 ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, picture, 0,
                             m_scratchPicture, 0, 0, 0, 0, int16_t(at.x()), int16_t(at.y()),
                             uint16_t(w.frame.width()), uint16_t(w.frame.height()));
        xcb_render_free_picture(c, picture);
        xcb_free_pixmap(c, pixmap);
        // The next window creates its region under the same id, which must be free by then.
        xcb_xfixes_destroy_region(c, clip);
    }
    // A clip left in place would confine the next frame's full copy to this frame's rectangles.
    xcb_xfixes_set_picture_clip_region(c, m_scratchPicture, XCB_NONE, 0, 0);
    xcb_xfixes_destroy_region(c, region);
}

// Takes one frame of the display, or nothing when a request failed or the windows could not be
// listed. Damage is emptied before the pixels are read: the other way round, drawing between the
// two steps would go unreported.
std::optional<GrabbedImage> Grabber::grabDisplay() {
    xcb_connection_t* c = m_c->get();
    // Damage seen from here on belongs to the next frame.
    xcb_damage_subtract(c, m_damage, XCB_NONE, XCB_NONE);
    for (const xcb_damage_damage_t damage : std::as_const(m_watched))
        xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    std::optional<Survey> plan;
    // Without a client of our own there is nothing to hide, and the round trips of the survey are
    // saved.
    if (m_filter.own.resourceMask != 0) {
        plan = survey();
        if (!plan)
            return std::nullopt;
    }
    keepRedirection(plan ? &*plan : nullptr);
    m_lastGrabHid = m_redirected;
    takePointer(true, false);                                // an older question, answered by now
    const unsigned int first = xcb_no_operation(c).sequence; // marks where this frame's requests begin
    // The pointer's answer comes in before the picture's: it costs no round trip of its own.
    askPointer();
    std::optional<GrabbedImage> image;
    if (m_redirected) {
        paintWithoutOurWindows(*plan);
        // The scratch picture begins at the area's corner, hence 0,0; the root is read at the
        // area's position on the screen.
        image = readPixels(m_scratch, 0, 0, m_area.width(), m_area.height());
    } else {
        image = readPixels(m_c->root(), m_area.x(), m_area.y(), m_area.width(), m_area.height());
    }
    takePointer(true, false);
    // errorsSince() stands first so that it runs even without an image and sorts the queue either
    // way.
    if (errorsSince(first) || !image)
        return std::nullopt;
    // Pixels read from the server do not contain the pointer, so it is added here, on the finished
    // copy.
    drawPointer(*image, m_area.topLeft());
    return image;
}

// Takes one frame of the window, or nothing while it is unmapped or when a request failed.
std::optional<GrabbedImage> Grabber::grabWindow() {
    xcb_connection_t* c = m_c->get();
    if (!m_windowMapped)
        return std::nullopt;
    xcb_damage_subtract(c, m_damage, XCB_NONE, XCB_NONE);
    const unsigned int first = xcb_no_operation(c).sequence;
    // The name is kept from frame to frame until a resize, a new mapping or a failed grab. On an
    // error the id goes back to 0, so the next grab tries again.
    if (!m_windowPixmap) {
        m_windowPixmap = xcb_generate_id(c);
        Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, m_window, m_windowPixmap)));
        if (error) {
            m_windowPixmap = 0;
            return std::nullopt;
        }
    }
    takePointer(true, false);
    askPointer();
    // Sent ahead of the image request, so that the window's position belongs to the same moment as
    // its pixels and shares their round trip.
    auto originCookie = xcb_translate_coordinates(c, m_window, m_c->root(), 0, 0);
    // The pixmap begins with the border: with one of 2 pixels the contents start at 2,2. The
    // origin asked for above is that same inner corner.
    auto image = readPixels(m_windowPixmap, m_windowBorder, m_windowBorder, m_windowSize.width(),
                            m_windowSize.height());
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, originCookie, nullptr));
    takePointer(true, false);
    if (errorsSince(first) || !image || !origin) {
        // A pixmap named before a resize we have not heard of yet: name it again next time.
        forgetWindowPixmap();
        return std::nullopt;
    }
    drawPointer(*image, QPoint(origin->dst_x, origin->dst_y));
    return image;
}

// The id 0 stands for "not named", on which grabWindow() names the current pixmap.
void Grabber::forgetWindowPixmap() {
    if (m_windowPixmap)
        xcb_free_pixmap(m_c->get(), m_windowPixmap);
    m_windowPixmap = 0;
}

// Fetches the pointer's shape. The stale mark goes even on failure: the pointer is then left out
// until its shape changes again, instead of a failing request with every frame.
void Grabber::refreshCursor() {
    xcb_connection_t* c = m_c->get();
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    m_cursorStale = false;
    if (!reply) {
        m_cursor.clear();
        return;
    }
    const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    m_cursorSize = QSize(reply->width, reply->height);
    m_cursorHotspot = QPoint(reply->xhot, reply->yhot);
    m_cursor.assign(pixels, pixels + size_t(reply->width) * reply->height);
    if (!m_pointerKnown) {
        m_pointer = QPoint(reply->x, reply->y);
        m_pointerKnown = true;
    }
}

// Blends the pointer into the picture, whose top-left corner lies at `origin` on the root window.
// It writes straight into the Grabber's own buffer, which is why the const can be cast away.
void Grabber::drawPointer(GrabbedImage& image, QPoint origin) {
    if (m_cursorStale)
        refreshCursor();
    if (m_cursor.empty() || !m_pointerKnown)
        return;
    // The hotspot is the pixel that points. Pointer 500,300 with hotspot 4,2 and origin 400,200
    // puts the image's corner at 96,98. The result can be negative near the left or top edge.
    blendCursor(const_cast<uchar*>(image.pixels), image.stride, image.width, image.height, m_cursor.data(),
                m_cursorSize, m_pointer - m_cursorHotspot - origin);
}

} // namespace tamsel::x11
