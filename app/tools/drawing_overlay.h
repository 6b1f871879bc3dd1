#pragma once

// Drawing on the screen during a display recording: a full-screen panel above ordinary windows
// with the lines drawn with the mouse (they fade a few seconds after they end, unless fading is
// off) and a yellow spotlight that follows the pointer. The panel is recorded with the screen.
//
// X11 without a compositing manager shows a translucent window's pixels as they are, not blended
// with what lies below: a clear full-screen window would black out the screen. So the panel is
// shaped (X SHAPE bounding region) to the union of what it draws, updated as lines grow, fade out
// and the spotlight moves; everything else on the screen shows through, on screen and in a screen
// grab alike. The panel never takes the pointer itself: while the pen is on, an input-only window
// just above it takes every press anywhere on the screen and hands it to the view.
//
// On XWayland the compositor gives an X window's whole rectangle the pointer, whatever its shapes
// say, and the input-only window never sees a press. There the panel covers the screen only while
// the pen is on (it waits off the screen otherwise: the lines and their fading go on meanwhile and
// show again with the pen) and then takes the presses itself; the compositor blends it with what
// lies below, so it needs no shape.

#include "drawing/strokes.h"

#include "panels/floating_panel.h"
#include <QAbstractNativeEventFilter>

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QRegion>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class QScreen;

namespace tamsel {

// Seconds of the monotonic clock (CLOCK_MONOTONIC): the clock of the lines' fading.
double uptime();

// The lines and the spotlight, painted with round caps and joins. Main thread only.
class DrawingView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the drawing overlay")
public:
    static constexpr double spotDiameter = 54;

    explicit DrawingView(QQuickItem* parent = nullptr);

    const Strokes& strokes() const { return m_strokes; }
    // Removes every line, the one being drawn too (later drags and the release add nothing).
    void clear();

    int color() const { return m_color; }
    void setColor(int color) { m_color = color; }
    double lineWidth() const { return m_width; }
    void setLineWidth(double width) { m_width = width; }
    bool fade() const { return m_fade; }
    void setFade(bool fade) { m_fade = fade; }
    bool spot() const { return m_spot; }
    // Shows or hides the spotlight at once.
    void setSpot(bool spot);
    QPointF spotAt() const { return m_spotAt; }
    // Whether a compositing manager blends the panel with what lies below. Without one,
    // translucency is an even spread of pixels in the full colour (ordered dither): the
    // spotlight's fill shows 6 of every 16 pixels, a fading line dissolves. Set before drawing.
    bool blended() const { return m_blended; }
    void setBlended(bool blended) { m_blended = blended; }

    // The pen, at a point in view coordinates: a press starts a line (a click alone leaves a dot),
    // a drag extends it, the release finishes it at the current uptime.
    void press(QPointF at);
    void drag(QPointF to);
    void release();

    // The overlay's 1/30 s tick: drops the lines that have faded out and moves the spotlight to
    // the pointer; repaints only what changed, and nothing when nothing did.
    void tick();

    // Where the view paints, in view coordinates: the union of the lines (and the spotlight).
    QRegion shape() const { return m_shape; }
    // Called whenever shape() changed.
    std::function<void()> onShapeChanged;
    // Where the pointer is, in view coordinates; set by the overlay (the default asks Qt).
    std::function<QPointF()> pointer;

    // How many times the view was painted (for tests and the benchmark).
    int paints() const { return m_paints; }

    void paint(QPainter* painter) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void rebuildShape();
    void setShape(const QRegion& shape);
    QRegion spotRegion() const;
    QRegion stippleAt(QPointF centre) const;
    void repaint(const QRect& area);

    Strokes m_strokes;
    static constexpr int levels = 16; // of the dither that stands in for opacity without blending
    struct LineShape {
        QRegion whole; // every pixel of the line
        QRegion shown; // what shows now: the whole line, or part of it while it fades unblended
        int level = levels;
    };
    QList<LineShape> m_lines; // one per line of m_strokes, in the same order
    QRegion m_shape;
    int m_color = 0;
    double m_width = 3;
    bool m_fade = true;
    bool m_spot = false;
    QPointF m_spotAt;
    bool m_blended = true;
    mutable QRegion m_stipple; // the unblended fill around (0, 0), made on first use
    int m_paints = 0;
};

// The full-screen panel with its view and its 30-per-second timer, from the start to the end of a
// display recording. Main thread only.
class DrawingOverlay : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Builds the panel over the whole of `screen` (the primary screen when null), shows it without
    // taking the pointer and starts the timer.
    explicit DrawingOverlay(QScreen* screen);
    // Takes the panel off the screen.
    ~DrawingOverlay() override;

    FloatingPanel* panel() const { return m_panel; }
    DrawingView* view() const { return m_view; }
    // The panel's X window id, for the capture to keep it visible.
    quint32 windowID() const;

    int color() const { return m_color; }
    void setColor(int color);
    bool thick() const { return m_thick; }
    // Thick lines are 8 points wide, thin ones 3.
    void setThick(bool thick);
    bool fade() const { return m_fade; }
    void setFade(bool fade);
    bool spot() const { return m_spot; }
    void setSpot(bool spot);
    bool pen() const { return m_pen; }
    // With the pen on every press on the screen draws (windows of ours above the panel, such as
    // the control bar, still take theirs); with it off the pointer goes through to what is below.
    void setPen(bool on);

    // Stops the redraw timer (the end of the recording).
    void stopTimer() { m_timer.stop(); }
    bool timerActive() const { return m_timer.isActive(); }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void applyShape();
    void openCatcher();
    void closeCatcher();

    QPointer<FloatingPanel> m_panel;
    QPointer<DrawingView> m_view;
    QTimer m_timer;
    int m_color = 0;
    bool m_thick = false;
    bool m_fade = true;
    bool m_spot = false;
    bool m_pen = false;
    QRect m_frame;         // the screen's
    bool m_direct = false; // XWayland: the panel covers the screen only with the pen on, taking its presses
    quint32 m_catcher = 0; // elsewhere, the input-only window while the pen is on
    quint32 m_cursor = 0;
    bool m_pressed = false;
};

} // namespace tamsel
