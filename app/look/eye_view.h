#pragma once

// The animated eye of the brand panel: the iris looks toward the pointer and the eye blinks, unless
// the desktop asks for reduced motion. Views use it as EyeView (qml/EyeView.qml), which names it.

#include <QPointF>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace tamsel {

class MotionWatcher;

class EyeView : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(EyeDrawing)
    Q_PROPERTY(bool moving READ moving WRITE setMoving NOTIFY movingChanged)
    // Moving and reduced motion off: the eye follows the pointer and blinks.
    Q_PROPERTY(bool live READ live NOTIFY liveChanged)
    // The iris's offset, in units of the eye's 192 x 192 drawing.
    Q_PROPERTY(QPointF lookOffset READ lookOffset NOTIFY frameChanged)
    Q_PROPERTY(bool blinking READ blinking NOTIFY frameChanged)
public:
    explicit EyeView(QQuickItem* parent = nullptr);
    ~EyeView() override;

    bool moving() const { return m_moving; }
    void setMoving(bool moving);
    bool live() const;
    QPointF lookOffset() const { return m_offset; }
    bool blinking() const { return m_blinking; }

    // The offset toward `pointer` of an eye centred at `centre` (both in points): up to 12 units,
    // reaching 12 when the pointer is 260 points away or more.
    static QPointF lookOffset(QPointF centre, QPointF pointer);
    // Whether the eye is shut at `seconds` since 00:00:00 UTC on 1 January 2001: 0.13 s in every 5.3 s.
    static bool blinkingAt(double seconds);
    // Seconds from `seconds` until the eye next opens or shuts.
    static double untilBlinkChanges(double seconds);
    // Whether the desktop asks for reduced motion: TAMSEL_REDUCE_MOTION (1 or 0) when set, else
    // the desktop's animation setting (org.gnome.desktop.interface enable-animations through the
    // settings portal), read once and followed when it changes; off when neither answers.
    static bool reduceMotion();

    void paint(QPainter* painter) override;

signals:
    void movingChanged();
    void liveChanged();
    void frameChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& data) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateTimeline();
    void follow(QQuickWindow* window);
    void lookAtCursor();
    void blink();
    void show(QPointF offset, bool blinking);

    bool m_moving = true;
    QPointF m_offset;
    bool m_blinking = false;
    // While live on X11: the pointer's moves anywhere; elsewhere the window's own pointer events.
    std::unique_ptr<MotionWatcher> m_motion;
    QPointer<QQuickWindow> m_followed;
    QTimer m_blink; // to the next opening or shutting
};

} // namespace tamsel
