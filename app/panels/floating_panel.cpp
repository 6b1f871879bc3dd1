#include "panels/floating_panel.h"

#include "panels/sway.h"
#include "panels/window_system.h"
#include "panels/x11.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QList>
#include <QPointer>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace tamsel {

namespace {

// Our windows that keep a level, in the order they were last brought forward. GUI thread only.
struct Stacked {
    QPointer<QWindow> window;
    int level;
};
QList<Stacked>& stacked() {
    static QList<Stacked> list;
    return list;
}

void forget(const QWindow* window) {
    stacked().removeIf([window](const Stacked& s) { return !s.window || s.window == window; });
}

using x11::atom;

xcb_connection_t* xConnection() {
    return x11::connection();
}

} // namespace

FloatingPanel::FloatingPanel(int level, QWindow* parent)
    : QQuickWindow(parent)
    , m_level(level) {
    QSurfaceFormat format = requestedFormat();
    format.setAlphaBufferSize(8);
    setFormat(format);
    setColor(Qt::transparent);
    applyFlags();
    stacked().append({this, level});
    connect(this, &QWindow::visibilityChanged, this, [this](QWindow::Visibility visibility) {
        if ((visibility == QWindow::Hidden || visibility == QWindow::Minimized) && !m_orderingOut)
            emit dismissed();
    });
}

FloatingPanel::~FloatingPanel() {
    forget(this);
}

void FloatingPanel::setTakesKeys(bool takes) {
    if (m_takesKeys == takes)
        return;
    m_takesKeys = takes;
    applyFlags();
}

void FloatingPanel::setTransparentForInput(bool transparent) {
    if (m_transparent == transparent)
        return;
    m_transparent = transparent;
    applyFlags();
    if (isVisible())
        passInputThroughFrame();
}

bool FloatingPanel::transparentForInput() const {
    return m_transparent;
}

void FloatingPanel::applyFlags() {
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    if (!m_takesKeys)
        flags |= Qt::WindowDoesNotAcceptFocus;
    if (m_transparent)
        flags |= Qt::WindowTransparentForInput;
    // On XWayland a panel that takes no keys is unmanaged: the compositor then puts it where we
    // ask and above every managed window; managed, it would be placed (or tiled) as it likes.
    if (!m_takesKeys && windowSystem() == WindowSystem::xwayland)
        flags |= Qt::X11BypassWindowManagerHint;
    setFlags(flags);
}

// On every desktop: _NET_WM_DESKTOP 0xFFFFFFFF and the sticky state. An unmapped window gets them
// as properties, which the window manager reads when it maps the window (Qt adds its own states,
// above, to the list then). A window manager owns both properties of a mapped window and forgets
// them when it unmaps it (openbox puts a window shown again on the current desktop): a shown
// window is asked for them with the client messages the window manager honours.
void FloatingPanel::markSticky(WId id) {
    xcb_connection_t* c = xConnection();
    if (!c)
        return;
    const xcb_window_t window = xcb_window_t(id);
    const uint32_t allDesktops = 0xFFFFFFFF;
    const xcb_atom_t states[] = {atom(c, "_NET_WM_STATE_STICKY"), atom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 atom(c, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool mapped = attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    std::free(attributes);
    if (!mapped) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL,
                            32, 1, &allDesktops);
        xcb_change_property(c, XCB_PROP_MODE_APPEND, window, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 3,
                            states);
    } else {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const auto send = [&](xcb_atom_t type, std::array<uint32_t, 5> data) {
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = type;
            std::copy(data.begin(), data.end(), message.data.data32);
            xcb_send_event(c, 0, root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&message));
        };
        // Source indication 2: a pager's request, which window managers do not second-guess.
        send(atom(c, "_NET_WM_DESKTOP"), {allDesktops, 2, 0, 0, 0});
        const uint32_t add = 1;
        send(atom(c, "_NET_WM_STATE"), {add, states[0], 0, 2, 0});
        send(atom(c, "_NET_WM_STATE"), {add, states[1], states[2], 2, 0});
    }
    xcb_flush(c);
}

quint32 FloatingPanel::topLevelOf(WId id) {
    xcb_connection_t* c = xConnection();
    if (!c || !id)
        return 0;
    xcb_window_t window = xcb_window_t(id);
    for (;;) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree)
            return window;
        const xcb_window_t parent = tree->parent, root = tree->root;
        std::free(tree);
        if (parent == root || parent == XCB_WINDOW_NONE)
            return window;
        window = parent;
    }
}

namespace {

// Raises `window` right above `sibling`, or to the top of its layer. A window manager may refuse a client's
// own raise of a window that does not have the focus (openbox's focus-stealing prevention keeps such a window
// below the active one), which would leave the control bar under the drawing overlay: a managed
// window is raised the way a pager asks, _NET_RESTACK_WINDOW with source indication 2, which
// window managers carry out. A window nothing manages is raised directly.
void raiseAbove(QWindow* window, QWindow* sibling = nullptr) {
    xcb_connection_t* c = xConnection();
    if (!c || window->flags().testFlag(Qt::X11BypassWindowManagerHint)) {
        window->raise();
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = xcb_window_t(window->winId());
    message.type = atom(c, "_NET_RESTACK_WINDOW");
    message.data.data32[0] = 2; // a pager's request
    // Right above the window below it, or without one to the top of its layer. The sibling matters:
    // Qt makes our tool windows transient for the application's group, and openbox raises a
    // group's transients together, keeping the order they have among themselves.
    message.data.data32[1] = sibling ? xcb_window_t(sibling->winId()) : XCB_WINDOW_NONE;
    message.data.data32[2] = XCB_STACK_MODE_ABOVE; // detail
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
    // Without a window manager nobody reads the message: the raise itself does the work then.
    window->raise();
}

} // namespace

void FloatingPanel::orderFrontRegardless() {
    const bool showing = !isVisible();
    const QPoint place = position(); // natively on Wayland, Qt forgets it once shown
    if (showing)
        markSticky(winId());
    orderFront(this, m_level);
    // A native Wayland window cannot place itself, and sway tiles a new one: asked of sway, it
    // floats at its place on every workspace. Other compositors place it as they like.
    if (showing && windowSystem() == WindowSystem::wayland && !title().isEmpty())
        sway::place(title(), place, sway::Frame::none);
}

void FloatingPanel::orderFront(QWindow* window, int level) {
    forget(window);
    stacked().append({window, level});
    if (window->visibility() == QWindow::Minimized || !window->isVisible())
        window->showNormal();
    restack(level);
}

// Raising only one window could put it above a panel of a higher level: the windows at `level`
// and above are raised again, lowest level first.
void FloatingPanel::restack(int level) {
    QList<Stacked> order = stacked();
    std::stable_sort(order.begin(), order.end(),
                     [](const Stacked& a, const Stacked& b) { return a.level < b.level; });
    QWindow* below = nullptr;
    for (const Stacked& s : std::as_const(order))
        if (s.window && s.window->isVisible() && s.level >= level) {
            raiseAbove(s.window, below);
            below = s.window;
        }
}

bool FloatingPanel::beginSystemMove() {
    return windowSystem() == WindowSystem::wayland && startSystemMove();
}

void FloatingPanel::orderOut() {
    m_orderingOut = true;
    hide();
    m_orderingOut = false;
}

// Qt gives a window transparent for input an empty input shape; a window manager that reparents
// it into a frame of its own (openbox) leaves the frame's input whole, and the frame would take
// the presses: the frame gets the empty input shape too (and its whole input back after).
void FloatingPanel::passInputThroughFrame() {
    xcb_connection_t* c = xConnection();
    if (!c || !handle())
        return;
    const xcb_window_t frame = topLevelOf(winId());
    if (frame == xcb_window_t(winId()))
        return;
    if (m_transparent)
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, frame, 0, 0,
                             0, nullptr);
    else
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, frame, 0, 0, XCB_NONE);
    xcb_flush(c);
}

bool FloatingPanel::event(QEvent* event) {
    if (event->type() == QEvent::Expose && m_transparent)
        passInputThroughFrame();
    // The window manager places a window it has just mapped as it sees fit (openbox may put one
    // that takes no focus below others): once it is on the screen, the order is made again.
    if (event->type() == QEvent::Expose && m_restackWhenShown && isExposed()) {
        m_restackWhenShown = false;
        QMetaObject::invokeMethod(
            this, [level = m_level] { restack(level); }, Qt::QueuedConnection);
    }
    // A shortcut of the application bound to Escape would take the key first: claim it.
    if (event->type() == QEvent::ShortcutOverride && onEscape) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Cancel)) {
            key->accept();
            return true;
        }
    }
    return QQuickWindow::event(event);
}

void FloatingPanel::keyPressEvent(QKeyEvent* event) {
    if (onEscape && event->matches(QKeySequence::Cancel)) {
        event->accept();
        // A held key repeats: the handler runs once per press.
        if (!event->isAutoRepeat()) {
            // The handler may take the panel down; keep a copy of it alive while it runs.
            const std::function<void()> handler = onEscape;
            handler();
        }
        return;
    }
    QQuickWindow::keyPressEvent(event);
}

} // namespace tamsel
