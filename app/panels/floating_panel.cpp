#include "panels/floating_panel.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QList>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tamsel {

namespace {

// Our panels in the order they were last brought forward. GUI thread only.
QList<FloatingPanel*>& panels() {
    static QList<FloatingPanel*> list;
    return list;
}

xcb_connection_t* xConnection() {
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        return x11->connection();
    return nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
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
    panels().append(this);
}

FloatingPanel::~FloatingPanel() {
    panels().removeAll(this);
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
    m_unmanaged = m_unmanaged || transparent;
    applyFlags();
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
    if (m_unmanaged)
        flags |= Qt::X11BypassWindowManagerHint;
    setFlags(flags);
}

// On every desktop: _NET_WM_DESKTOP 0xFFFFFFFF and the sticky state, written before the window is
// mapped (the window manager reads them then); kept out of the task bar and pager too. Qt adds its
// own states (above) to this list when it maps the window.
void FloatingPanel::markSticky(WId id) {
    xcb_connection_t* c = xConnection();
    if (!c)
        return;
    const xcb_window_t window = xcb_window_t(id);
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32,
                        1, &allDesktops);
    const xcb_atom_t states[] = {atom(c, "_NET_WM_STATE_STICKY"), atom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 atom(c, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 3,
                        states);
    xcb_flush(c);
}

void FloatingPanel::orderFrontRegardless() {
    panels().removeAll(this);
    panels().append(this);
    if (!isVisible()) {
        markSticky(winId());
        show();
    }
    QList<FloatingPanel*> order = panels();
    std::stable_sort(order.begin(), order.end(),
                     [](const FloatingPanel* a, const FloatingPanel* b) { return a->m_level < b->m_level; });
    for (FloatingPanel* panel : order)
        if (panel->isVisible())
            panel->raise();
}

void FloatingPanel::orderOut() {
    hide();
}

bool FloatingPanel::event(QEvent* event) {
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
