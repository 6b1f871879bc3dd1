#include "tools/drawing_overlay.h"

#include "panels/first_click_host.h"
#include "panels/floating_panel.h"
#include "panels/window_system.h"
#include "panels/x11.h"
#include "tools/pen_colors.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace tamsel {

namespace {

// The spotlight: sRGB (250, 204, 21), filled at 0.35 and outlined 2 points wide at 0.9.
constexpr QRgb spotColour = 0xFACC15;
constexpr double spotOutline = 2;

xcb_connection_t* xConnection() {
    return x11::connection();
}

constexpr auto atomOf = &x11::atom;

// The pixels of a disc of `radius` around `centre`.
QRegion discRegion(QPointF centre, double radius) {
    const QRect box(
        QPoint(int(std::lround(centre.x() - radius)), int(std::lround(centre.y() - radius))),
        QPoint(int(std::lround(centre.x() + radius)) - 1, int(std::lround(centre.y() + radius)) - 1));
    return QRegion(box, QRegion::Ellipse);
}

// The pixels of the segment from `a` to `b` of a line `width` wide with round caps: the line is
// the union of its segments, which gives round joins too.
QRegion segmentRegion(QPointF a, QPointF b, double width) {
    QRegion region = discRegion(b, width / 2);
    const QPointF d = b - a;
    const double length = std::hypot(d.x(), d.y());
    if (length > 0) {
        const double r = width / 2;
        const QPointF n(-d.y() / length * r, d.x() / length * r);
        const QPolygonF band{a + n, b + n, b - n, a - n};
        region += QRegion(band.toPolygon(), Qt::WindingFill);
    }
    return region;
}

// A 4 x 4 ordered dither: a pixel is kept at level n (of 16) when its entry is under n.
constexpr int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

// The pixels of `region` kept at dither level `level` of 16, spread evenly: what shows of a
// translucent area where nothing blends the panel with what lies below.
QRegion dissolved(const QRegion& region, int level) {
    if (level >= 16)
        return region;
    QList<QRect> runs;
    // QRegion's rectangles come in bands of one top and height, left to right: walk each band row
    // by row, so that the runs come in the order setRects() needs.
    for (auto band = region.begin(); band != region.end();) {
        auto bandEnd = band;
        while (bandEnd != region.end() && bandEnd->top() == band->top())
            ++bandEnd;
        for (int y = band->top(); y <= band->bottom(); ++y)
            for (auto r = band; r != bandEnd; ++r) {
                int start = 0;
                bool inRun = false;
                for (int x = r->left(); x <= r->right() + 1; ++x) {
                    const bool kept = x <= r->right() && bayer[y & 3][x & 3] < level;
                    if (kept && !inRun)
                        start = x;
                    else if (!kept && inRun)
                        runs.append(QRect(start, y, x - start, 1));
                    inRun = kept;
                }
            }
        band = bandEnd;
    }
    QRegion out;
    out.setRects(runs.constData(), int(runs.size()));
    return out;
}

// Fills exactly the pixels of `region`: what the panel shows is what its shape lets through, with
// no half-covered pixel at an edge (without a compositing manager those would show dark).
void fillRegion(QPainter* painter, const QRegion& region, const QColor& colour) {
    for (const QRect& r : region)
        painter->fillRect(r, colour);
}

} // namespace

double uptime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// ---- DrawingView ----

DrawingView::DrawingView(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setAcceptedMouseButtons(Qt::LeftButton);
    pointer = [this] { return window() ? QPointF(window()->mapFromGlobal(QCursor::pos())) : m_spotAt; };
}

void DrawingView::clear() {
    if (m_strokes.all().isEmpty() && !m_strokes.drawing())
        return;
    const QRect painted = (m_shape - spotRegion()).boundingRect();
    m_strokes.clear();
    m_lines.clear();
    rebuildShape();
    repaint(painted);
}

void DrawingView::setSpot(bool spot) {
    if (m_spot == spot)
        return;
    if (spot) {
        const QPointF at = pointer ? pointer() : m_spotAt;
        if (!std::isnan(at.x()) && !std::isnan(at.y()))
            m_spotAt = at;
    }
    const QRect before = spotRegion().boundingRect();
    m_spot = spot;
    repaint(before | spotRegion().boundingRect());
    rebuildShape();
}

void DrawingView::press(QPointF at) {
    m_strokes.begin(at, m_color, m_width, m_fade);
    const QRegion dot = discRegion(at, m_width / 2);
    m_lines.append(LineShape{dot, dot, levels});
    setShape(m_shape + dot);
    repaint(dot.boundingRect());
}

void DrawingView::drag(QPointF to) {
    if (!m_strokes.drawing() || m_lines.isEmpty())
        return;
    const Strokes::Stroke& line = m_strokes.all().last();
    const QPointF from = line.points.last();
    m_strokes.extend(to);
    const QRegion added = segmentRegion(from, to, line.width);
    m_lines.last().whole += added;
    m_lines.last().shown = m_lines.last().whole;
    setShape(m_shape + added);
    repaint(added.boundingRect());
}

void DrawingView::release() {
    m_strokes.end(uptime()); // the line looks the same: nothing to repaint
}

void DrawingView::tick() {
    const double now = uptime();
    // Only lines whose look changes are repainted: those in their last second (a line fully
    // opaque for its first three seconds after it ends looks the same) and those now gone (a
    // finished fading line at opacity 0, as pruning decides), which leave the shape.
    QRect fading;
    bool reshaped = false;
    QList<LineShape> kept;
    kept.reserve(m_lines.size());
    for (qsizetype i = 0; i < m_strokes.all().size() && i < m_lines.size(); ++i) {
        const Strokes::Stroke& line = m_strokes.all()[i];
        LineShape shape = m_lines[i];
        if (line.fade && line.endedAt) {
            const double opacity = Strokes::opacity(line, now);
            if (opacity < 1)
                fading |= shape.whole.boundingRect();
            if (opacity <= 0) {
                reshaped = true;
                continue;
            }
            if (!m_blended) {
                const int level = std::clamp(int(std::ceil(opacity * levels)), 1, levels);
                if (level != shape.level) {
                    shape.level = level;
                    shape.shown = dissolved(shape.whole, level);
                    reshaped = true;
                }
            }
        }
        kept.append(shape);
    }
    m_strokes.prune(now);
    m_lines = kept;
    if (reshaped)
        rebuildShape();
    if (m_spot && window()) {
        const QPointF at = pointer ? pointer() : m_spotAt;
        if (at != m_spotAt || std::isnan(m_spotAt.x()) || std::isnan(m_spotAt.y())) {
            const QRect old = spotRegion().boundingRect();
            m_spotAt = at;
            rebuildShape();
            repaint(old | spotRegion().boundingRect());
        }
    }
    repaint(fading);
}

void DrawingView::paint(QPainter* painter) {
    ++m_paints;
    painter->setRenderHint(QPainter::Antialiasing, false);
    // Each line is the union of round-capped segments (round joins), filled pixel for pixel as the
    // panel's shape has it; a click is a disc of the line's width.
    const double now = uptime();
    for (qsizetype i = 0; i < m_strokes.all().size() && i < m_lines.size(); ++i) {
        const Strokes::Stroke& line = m_strokes.all()[i];
        QColor colour = penColor(line.color);
        if (m_blended)
            colour.setAlphaF(float(Strokes::opacity(line, now)));
        if (colour.alpha() > 0)
            fillRegion(painter, m_lines[i].shown, colour);
    }
    if (m_spot) {
        QColor fill = QColor::fromRgb(spotColour);
        fill.setAlphaF(0.35f);
        QColor outline = QColor::fromRgb(spotColour);
        outline.setAlphaF(0.9f);
        const double r = spotDiameter / 2;
        const QRegion outer = discRegion(m_spotAt, r + spotOutline / 2);
        const QRegion inner = discRegion(m_spotAt, r - spotOutline / 2);
        if (m_blended) {
            fillRegion(painter, inner, fill);
        } else {
            // Nothing blends the panel with what lies below: 35 % of the disc's pixels, spread
            // evenly, in the full colour, and the rest left out of the shape.
            fill.setAlphaF(1);
            fillRegion(painter, stippleAt(m_spotAt), fill);
        }
        fillRegion(painter, outer - inner, outline);
    }
}

void DrawingView::mousePressEvent(QMouseEvent* event) {
    press(event->position());
    event->accept();
}

void DrawingView::mouseMoveEvent(QMouseEvent* event) {
    drag(event->position());
    event->accept();
}

void DrawingView::mouseReleaseEvent(QMouseEvent* event) {
    release();
    event->accept();
}

QRegion DrawingView::spotRegion() const {
    if (!m_spot)
        return {};
    const QRegion outer = discRegion(m_spotAt, spotDiameter / 2 + spotOutline / 2);
    if (m_blended)
        return outer;
    return (outer - discRegion(m_spotAt, spotDiameter / 2 - spotOutline / 2)) + stippleAt(m_spotAt);
}

// The spotlight's fill without blending: the pixels of the inner disc where a 4 x 4 ordered
// dither is under 0.35 (6 of every 16), made once around (0, 0) and moved with the spotlight.
QRegion DrawingView::stippleAt(QPointF centre) const {
    if (m_stipple.isEmpty()) {
        const double r = spotDiameter / 2 - spotOutline / 2;
        m_stipple = dissolved(discRegion(QPointF(0, 0), r), 6); // 6 of 16: about 0.35
    }
    return m_stipple.translated(int(std::lround(centre.x())), int(std::lround(centre.y())));
}

void DrawingView::rebuildShape() {
    QRegion shape = spotRegion();
    for (const LineShape& line : std::as_const(m_lines))
        shape += line.shown;
    setShape(shape);
}

void DrawingView::setShape(const QRegion& shape) {
    if (shape == m_shape)
        return;
    m_shape = shape;
    if (onShapeChanged)
        onShapeChanged();
}

void DrawingView::repaint(const QRect& area) {
    if (!area.isEmpty())
        update(area);
}

// ---- DrawingOverlay ----

namespace {

// Where the panel waits on XWayland while the pen is off: one pixel, far from every screen.
const QRect awayFrame(-32000, -32000, 1, 1);

using x11::compositing;

} // namespace

DrawingOverlay::DrawingOverlay(QScreen* screen) {
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect frame = screen ? screen->geometry() : QRect(0, 0, 1280, 720);
    m_frame = frame;
    // On XWayland the compositor blends the panel with what lies below, and gives the panel's
    // whole rectangle the pointer, whatever its X shapes say: away from the screen while the pen
    // is off, over it while the pen is on, taking the presses itself.
    m_direct = windowSystem() == WindowSystem::xwayland;
    m_panel = new FloatingPanel(FloatingPanel::DrawingOverlayLevel);
    m_panel->setTitle(QStringLiteral("Drawing"));
    if (!m_direct)
        m_panel->setTransparentForInput(true);
    if (screen)
        m_panel->setScreen(screen);
    m_panel->setGeometry(m_direct ? awayFrame : frame);
    m_view = new DrawingView;
    if (xcb_connection_t* c = xConnection())
        m_view->setBlended(m_direct || compositing(c));
    FirstClickHost::host(m_panel, m_view);
    m_view->onShapeChanged = [this] { applyShape(); };
    m_panel->create();
    applyShape(); // nothing drawn yet: nothing of the panel shows
    m_panel->orderFrontRegardless();
    applyShape();
    qApp->installNativeEventFilter(this);

    m_timer.setInterval(1000 / 30);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_view)
            m_view->tick();
    });
    m_timer.start();
}

DrawingOverlay::~DrawingOverlay() {
    qApp->removeNativeEventFilter(this);
    closeCatcher();
    if (xcb_connection_t* c = xConnection(); c && m_cursor) {
        xcb_free_cursor(c, m_cursor);
        xcb_flush(c);
    }
    m_timer.stop();
    if (m_panel) {
        m_panel->orderOut();
        m_panel->deleteLater();
    }
}

quint32 DrawingOverlay::windowID() const {
    return m_panel ? quint32(m_panel->winId()) : 0;
}

void DrawingOverlay::setColor(int color) {
    m_color = color;
    if (m_view)
        m_view->setColor(color);
}

void DrawingOverlay::setThick(bool thick) {
    m_thick = thick;
    if (m_view)
        m_view->setLineWidth(thick ? 8.0 : 3.0);
}

void DrawingOverlay::setFade(bool fade) {
    m_fade = fade;
    if (m_view)
        m_view->setFade(fade);
}

void DrawingOverlay::setSpot(bool spot) {
    m_spot = spot;
    if (m_view)
        m_view->setSpot(spot);
}

void DrawingOverlay::setPen(bool on) {
    if (m_pen == on)
        return;
    m_pen = on;
    if (m_direct && m_panel) {
        // Moved, not hidden: it keeps its place among our windows (below the bar).
        m_panel->setGeometry(on ? m_frame : awayFrame);
    }
    if (on) {
        if (!m_direct)
            openCatcher();
    } else {
        closeCatcher();
        if (m_view && (m_pressed || (m_direct && m_view->strokes().drawing())))
            m_view->release(); // a line held while the pen goes off ends there
        m_pressed = false;
    }
}

// The panel's X SHAPE bounding region becomes the view's shape: outside it the panel is no part
// of the screen.
void DrawingOverlay::applyShape() {
    xcb_connection_t* c = xConnection();
    // On XWayland a shape would keep presses outside the lines from reaching the panel.
    if (!c || !m_panel || !m_view || m_direct)
        return;
    std::vector<xcb_rectangle_t> rects;
    const QRegion shape = m_view->shape();
    rects.reserve(size_t(shape.rectCount()));
    for (const QRect& r : shape)
        rects.push_back({int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())});
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                         xcb_window_t(m_panel->winId()), 0, 0, uint32_t(rects.size()), rects.data());
    xcb_flush(c);
}

namespace {

// The frames of the docks on the display (panels, trays: _NET_WM_WINDOW_TYPE_DOCK among the
// window manager's clients), in root coordinates.
QRegion docks(xcb_connection_t* c, xcb_window_t root) {
    QRegion region;
    const xcb_atom_t clientList = atomOf(c, "_NET_CLIENT_LIST"), typeAtom = atomOf(c, "_NET_WM_WINDOW_TYPE"),
                     dock = atomOf(c, "_NET_WM_WINDOW_TYPE_DOCK");
    xcb_get_property_reply_t* list = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, clientList, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    if (!list)
        return region;
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
    const int count = xcb_get_property_value_length(list) / 4;
    for (int i = 0; i < count; ++i) {
        xcb_get_property_reply_t* type = xcb_get_property_reply(
            c, xcb_get_property(c, 0, windows[i], typeAtom, XCB_ATOM_ATOM, 0, 32), nullptr);
        bool isDock = false;
        if (type) {
            const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(type));
            for (int t = 0; t < xcb_get_property_value_length(type) / 4; ++t)
                isDock = isDock || types[t] == dock;
            std::free(type);
        }
        if (!isDock)
            continue;
        const xcb_window_t frame = FloatingPanel::topLevelOf(windows[i]);
        if (auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, frame), nullptr)) {
            region += QRect(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
            std::free(g);
        }
    }
    std::free(list);
    return region;
}

} // namespace

// An input-only window over the panel: it takes every press on the screen but draws nothing (and
// so is no part of any screen grab). It stands just above the overlay's frame, so our windows of
// a higher level (the bubble, the bar, the notes) stay above it and keep their clicks, as the
// panels the window manager keeps in the same layer do; the docks (the tray) are left out of it.
// The window manager never sees a press on it (it is override-redirect), so it raises nothing.
void DrawingOverlay::openCatcher() {
    xcb_connection_t* c = xConnection();
    if (!c || !m_panel || m_catcher)
        return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!m_cursor) {
        const xcb_font_t font = xcb_generate_id(c);
        xcb_open_font(c, font, 6, "cursor");
        m_cursor = xcb_generate_id(c);
        constexpr uint16_t crosshair = 34; // XC_crosshair of the cursor font
        xcb_create_glyph_cursor(c, m_cursor, font, font, crosshair, crosshair + 1, 0, 0, 0, 0xffff, 0xffff,
                                0xffff);
        xcb_close_font(c, font);
    }
    const QRect frame = m_panel->geometry();
    m_catcher = xcb_generate_id(c);
    const uint32_t values[] = {
        1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_BUTTON_MOTION,
        m_cursor};
    xcb_create_window(c, 0, m_catcher, screen->root, int16_t(frame.x()), int16_t(frame.y()),
                      uint16_t(frame.width()), uint16_t(frame.height()), 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_CURSOR,
                      values);
    const QRegion left = docks(c, screen->root).translated(-frame.topLeft()) & QRect(QPoint(), frame.size());
    if (!left.isEmpty()) {
        std::vector<xcb_rectangle_t> rects;
        for (const QRect& r : QRegion(QRect(QPoint(), frame.size())) - left)
            rects.push_back({int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())});
        xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, m_catcher,
                             0, 0, uint32_t(rects.size()), rects.data());
    }
    xcb_map_window(c, m_catcher);
    const uint32_t stacking[] = {FloatingPanel::topLevelOf(m_panel->winId()), XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, m_catcher, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, stacking);
    xcb_flush(c);
}

void DrawingOverlay::closeCatcher() {
    xcb_connection_t* c = xConnection();
    if (!c)
        return;
    if (m_catcher)
        xcb_destroy_window(c, m_catcher);
    m_catcher = 0;
    xcb_flush(c);
}

bool DrawingOverlay::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!m_catcher || !m_view || eventType != "xcb_generic_event_t")
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    switch (event->response_type & ~0x80) {
    case XCB_BUTTON_PRESS: {
        auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
        if (press->event != m_catcher)
            return false;
        if (press->detail == 1) {
            m_pressed = true;
            m_view->press(QPointF(press->event_x, press->event_y));
        }
        return true;
    }
    case XCB_MOTION_NOTIFY: {
        auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        if (motion->event != m_catcher)
            return false;
        if (m_pressed)
            m_view->drag(QPointF(motion->event_x, motion->event_y));
        return true;
    }
    case XCB_BUTTON_RELEASE: {
        auto* release = reinterpret_cast<xcb_button_release_event_t*>(event);
        if (release->event != m_catcher)
            return false;
        if (release->detail == 1 && m_pressed) {
            m_pressed = false;
            m_view->release();
        }
        return true;
    }
    default:
        return false;
    }
}

} // namespace tamsel
