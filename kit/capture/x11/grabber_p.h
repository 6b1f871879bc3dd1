#pragma once

// The X11 side of a capture stream: one connection of its own, the server-side set-up for one
// source (redirection, damage, cursor events) and the grab of one picture. Private to
// kit/capture; used on the capture thread only, after open().

#include "capture/capture_source.h"
#include "capture/x11/xcb_p.h"
#include "media/error.h"

#include <QHash>
#include <QRect>
#include <QSize>

#include <xcb/damage.h>
#include <xcb/render.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace tamsel::x11 {

// A grabbed picture: 32-bit pixels, bytes B, G, R, X in memory. Valid until the next grab.
struct GrabbedImage {
    const uchar* pixels = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

class Grabber {
public:
    // Connects to $DISPLAY and prepares the capture of `filter`'s source. A display is captured
    // in the monitor's frame as it is now; a window in its own size, following it.
    static Result<std::unique_ptr<Grabber>> open(const CaptureFilter& filter);
    ~Grabber();
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    // The connection's file descriptor, readable when events arrive.
    int fileDescriptor() const;

    struct Events {
        bool changed = false; // the captured area was drawn on, or the pointer's picture changed
        bool gone = false;    // the server went away or the recorded window was destroyed
    };
    // Reads every event that has arrived, without blocking.
    Events readEvents();
    // True when events (or the pointer's answer) wait in the connection's queue already (poll()
    // would not see them).
    bool hasQueuedEvents();
    // Asks the server where the pointer is without waiting for the answer; once it is in,
    // readEvents() reports a pointer that moved within (or into, or out of) the captured area as
    // a change. Nothing when a question is still out.
    void askPointer();
    bool askingPointer() const { return m_pointerAsked; }
    // True when the pointer may have moved since it was last asked for: the server reported
    // motion of an input device. Always true when the server cannot report motion (no XInput 2):
    // then the pointer must be asked for on every occasion.
    bool pointerStirred() const { return m_pointerStirred || !m_inputOpcode; }

    // The picture of the source now with the pointer drawn in, or nothing when the frame is not
    // complete (a window vanished while it was painted, the recorded window is unmapped). A
    // display follows its monitor: the picture has the monitor's size at the time.
    std::optional<GrabbedImage> grab();

    // The size of the content at the start: the monitor's or the window's, in pixels.
    QSize contentSize() const { return m_startSize; }
    // True when the last grab had to hide some of our windows.
    bool lastGrabHid() const { return m_lastGrabHid; }
    // True while the screen's windows are redirected through Composite (only while one of our
    // windows that must be hidden shows in the area).
    bool redirected() const { return m_redirected; }

private:
    Grabber() = default;
    Result<void> setUpDisplay(const CaptureDisplay& display);
    Result<void> setUpWindow(const CaptureWindow& window);
    Result<void> ensureShm(size_t bytes);
    std::optional<GrabbedImage> grabDisplay();
    std::optional<GrabbedImage> grabWindow();
    // Copies `drawable`'s rectangle into the image buffer (shared memory when there is some).
    std::optional<GrabbedImage> readPixels(xcb_drawable_t drawable, int x, int y, int width, int height);
    struct TopLevel {
        xcb_window_t id;
        QRect frame; // border included, root coordinates
        int border;
        int depth;
        xcb_visualid_t visual;
        bool excluded;
    };
    // The viewable top-levels, bottom to top, and where our unnamed ones cover the area.
    struct Survey {
        std::vector<TopLevel> shown;
        std::vector<xcb_rectangle_t> hidden; // in area coordinates
        QRect bounds;                        // of the hidden rectangles, root coordinates
    };
    std::optional<Survey> survey();
    // Redirects the screen's windows while some must be hidden (and undoes it when none must),
    // and watches with DAMAGE of their own the windows under the hidden ones, whose drawing the
    // root's DAMAGE does not see.
    void keepRedirection(const Survey* survey);
    // Paints the area without our unnamed windows into the scratch pixmap.
    void paintWithoutOurWindows(const Survey& survey);
    // Re-reads the monitors after a change of the screen's layout and follows the recorded one;
    // false when it is gone.
    bool followDisplay();
    void makeScratch();
    // Takes the answer to askPointer(): waiting for it, or only when it is in already. A move is
    // reported by the next readEvents() when `report`.
    void takePointer(bool wait, bool report);
    bool notePointer(QPoint now);
    void drawPointer(GrabbedImage& image, QPoint origin);
    void refreshCursor();
    // Asks the server for raw motion events, so that the pointer is asked for only after it moved.
    void watchMotion();
    void forgetWindowPixmap();
    bool errorsSince(unsigned int sequence);
    void handle(xcb_generic_event_t* event, Events& events);

    struct Ownership {
        bool ours = false;  // the top-level is or holds a window of our client
        bool named = false; // ... and one of them is to stay visible
    };
    Ownership ownership(xcb_window_t topLevel);
    xcb_render_pictformat_t formatOf(xcb_visualid_t visual) const;

    std::unique_ptr<Connection> m_c;
    CaptureFilter m_filter;
    bool m_isDisplay = true;
    QRect m_area; // display: the monitor on the root window
    quint32 m_displayID = 0;
    bool m_followsMonitor = false; // the display is one of the RandR monitors
    bool m_layoutChanged = false;  // the screen's size or its monitors changed
    QSize m_startSize;
    xcb_window_t m_window = 0; // window source
    QSize m_windowSize;        // window source: its size now (without border)
    int m_windowBorder = 0;
    xcb_pixmap_t m_windowPixmap = 0; // named Composite pixmap of the window, 0 when it needs naming
    bool m_windowMapped = true;

    xcb_damage_damage_t m_damage = 0;
    bool m_redirected = false;
    QHash<xcb_window_t, xcb_damage_damage_t> m_watched; // windows under hidden ones, while redirected
    xcb_render_picture_t m_rootPicture = 0;             // the root with its inferiors
    xcb_pixmap_t m_scratch = 0;                         // area-sized pixmap the hiding paints into
    xcb_render_picture_t m_scratchPicture = 0;
    QHash<xcb_visualid_t, xcb_render_pictformat_t> m_formats;
    QHash<xcb_window_t, Ownership> m_ownership; // cleared when the tree changes

    // Shared memory the server writes grabs into; m_copy when the server has no MIT-SHM.
    uint32_t m_shmSegment = 0;
    int m_shmId = -1;
    uchar* m_shmAddress = nullptr;
    size_t m_shmBytes = 0;
    std::vector<uchar> m_copy;

    QPoint m_pointer{-1, -1};
    bool m_pointerKnown = false;
    xcb_query_pointer_cookie_t m_pointerCookie{};
    bool m_pointerAsked = false;
    bool m_pointerMoved = false;    // seen by an answer, not yet reported
    bool m_pointerStirred = false;  // motion came since the pointer was last asked for
    uint8_t m_inputOpcode = 0;      // XInput's while the server reports raw motion, else 0
    std::vector<uint32_t> m_cursor; // premultiplied ARGB
    QSize m_cursorSize;
    QPoint m_cursorHotspot;
    bool m_cursorStale = true;

    std::deque<Reply<xcb_generic_event_t>> m_pending;
    bool m_lastGrabHid = false;
};

} // namespace tamsel::x11
