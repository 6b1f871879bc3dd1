#include "look/eye_view.h"

#include "capture/motion_watcher.h"
#include "look/brand.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QDateTime>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <cmath>

namespace tamsel {

namespace {

// Seconds from the Unix epoch to 00:00:00 UTC on 1 January 2001.
constexpr double referenceDate = 978307200;
constexpr double blinkPeriod = 5.3;
constexpr double blinkLength = 0.13;

double secondsNow() {
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000 - referenceDate;
}

// The desktop's reduced-motion wish and the eyes that follow it. GUI thread only.
class Motion : public QObject {
    Q_OBJECT
public:
    static Motion& shared() {
        static Motion* motion = new Motion;
        return *motion;
    }
    bool reduced() const { return m_reduced; }

signals:
    void changed();

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
        if (group == u"org.gnome.desktop.interface" && key == u"enable-animations")
            set(!value.variant().toBool());
    }

private:
    Motion() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
        const QString settings = QStringLiteral("org.freedesktop.portal.Settings");
        bus.connect(portal, path, settings, QStringLiteral("SettingChanged"), this,
                    SLOT(settingChanged(QString, QString, QDBusVariant)));
        QDBusMessage read = QDBusMessage::createMethodCall(portal, path, settings, QStringLiteral("Read"));
        read << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            const QDBusMessage reply = call->reply();
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                return;
            // The value comes wrapped in a variant, and in another one on older portals.
            QVariant value = reply.arguments().first();
            while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
                value = value.value<QDBusVariant>().variant();
            if (value.typeId() == QMetaType::Bool)
                set(!value.toBool());
        });
    }

    void set(bool reduced) {
        if (m_reduced == reduced)
            return;
        m_reduced = reduced;
        emit changed();
    }

    bool m_reduced = false;
};

} // namespace

EyeView::EyeView(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    m_blink.setSingleShot(true);
    m_blink.setTimerType(Qt::PreciseTimer);
    connect(&m_blink, &QTimer::timeout, this, &EyeView::blink);
    connect(&Motion::shared(), &Motion::changed, this, [this] {
        emit liveChanged();
        updateTimeline();
    });
    setAcceptedMouseButtons(Qt::NoButton);
}

EyeView::~EyeView() {
    follow(nullptr);
}

void EyeView::setMoving(bool moving) {
    if (m_moving == moving)
        return;
    m_moving = moving;
    emit movingChanged();
    emit liveChanged();
    updateTimeline();
}

bool EyeView::live() const {
    return m_moving && !reduceMotion();
}

bool EyeView::reduceMotion() {
    const QByteArray forced = qgetenv("TAMSEL_REDUCE_MOTION");
    if (!forced.isEmpty())
        return forced != "0";
    return Motion::shared().reduced();
}

QPointF EyeView::lookOffset(QPointF centre, QPointF pointer) {
    const QPointF d = pointer - centre;
    const double r = std::max(std::hypot(d.x(), d.y()), 1.0);
    return d / r * 12 * std::min(1.0, r / 260);
}

bool EyeView::blinkingAt(double seconds) {
    return std::fmod(seconds, blinkPeriod) < blinkLength;
}

double EyeView::untilBlinkChanges(double seconds) {
    const double phase = std::fmod(seconds, blinkPeriod);
    return phase < blinkLength ? blinkLength - phase : blinkPeriod - phase;
}

void EyeView::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickPaintedItem::itemChange(change, data);
    if (change == ItemSceneChange || change == ItemVisibleHasChanged)
        updateTimeline();
}

// The eye moves only while it is live and on a window; otherwise it is still. It redraws only
// when its picture changes: after the pointer moved (at most 30 times a second) and when a blink
// starts or ends, so a still pointer costs two wake-ups in 5.3 s.
void EyeView::updateTimeline() {
    if (live() && window() && isVisible()) {
        follow(window());
        blink();
    } else {
        follow(nullptr);
        m_blink.stop();
        show({}, false);
    }
}

// On X11 the pointer is followed over the whole screen (XInput 2's raw motion). Where the window
// system tells no global pointer (Wayland), the eye follows it while it is over the eye's window and
// looks ahead otherwise.
void EyeView::follow(QQuickWindow* window) {
    if (window == m_followed)
        return;
    if (m_followed)
        m_followed->removeEventFilter(this);
    m_followed = window;
    m_motion.reset();
    if (!window)
        return;
    if (QGuiApplication::platformName() == u"xcb") {
        if (auto motion =
                MotionWatcher::start(std::chrono::milliseconds(1000 / 30), [this] { lookAtCursor(); }))
            m_motion = std::move(*motion);
    }
    if (m_motion)
        lookAtCursor();
    // The window's own pointer events as well: X11 reports no raw motion for a pointer that a
    // program warps (xdotool's absolute moves among them).
    window->installEventFilter(this);
}

void EyeView::lookAtCursor() {
    const QPointF centre = mapToGlobal(QPointF(width() / 2, height() / 2));
    show(lookOffset(centre, QCursor::pos(window() ? window()->screen() : nullptr)), m_blinking);
}

bool EyeView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_followed) {
        switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::Enter: {
            const QPointF centre = mapToScene(QPointF(width() / 2, height() / 2));
            show(lookOffset(centre, static_cast<QSinglePointEvent*>(event)->scenePosition()), m_blinking);
            break;
        }
        case QEvent::Leave:
            if (m_motion)
                lookAtCursor();
            else
                show({}, m_blinking);
            break;
        default:
            break;
        }
    }
    return QQuickPaintedItem::eventFilter(watched, event);
}

void EyeView::blink() {
    const double now = secondsNow();
    show(m_offset, blinkingAt(now));
    // A millisecond late rather than early, so the timer never lands just before the change.
    m_blink.start(int(std::ceil(untilBlinkChanges(now) * 1000)) + 1);
}

void EyeView::show(QPointF offset, bool blinking) {
    if (offset == m_offset && blinking == m_blinking)
        return;
    m_offset = offset;
    m_blinking = blinking;
    emit frameChanged();
    update();
}

void EyeView::paint(QPainter* painter) {
    const double side = std::min(width(), height());
    if (side <= 0)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate(width() / 2, height() / 2);
    painter->scale(side / 192, side / 192);
    if (m_blinking)
        painter->scale(1, 0.06);

    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(Brand::cream));
    painter->drawEllipse(QPointF(0, 0), 92, 92);

    painter->translate(m_offset);
    painter->setBrush(QColor(Brand::ink));
    painter->setPen(QPen(QColor(Brand::red), 5));
    painter->drawEllipse(QPointF(0, 0), 58, 58);

    // The aperture's blades, from the pupil's corners to the iris's edge.
    static const QLineF blades[] = {
        {22.2, 9.2, -22.2, 53.6},   {9.2, 22.2, -53.6, 22.2},   {-9.2, 22.2, -53.6, -22.2},
        {-22.2, 9.2, -22.2, -53.6}, {-22.2, -9.2, 22.2, -53.6}, {-9.2, -22.2, 53.6, -22.2},
        {9.2, -22.2, 53.6, 22.2},   {22.2, -9.2, 22.2, 53.6},
    };
    painter->setPen(QPen(QColor(74, 77, 84), 1.6));
    painter->drawLines(blades, int(std::size(blades)));

    static const QPointF pupil[] = {{22.2, 9.2},   {9.2, 22.2},   {-9.2, 22.2}, {-22.2, 9.2},
                                    {-22.2, -9.2}, {-9.2, -22.2}, {9.2, -22.2}, {22.2, -9.2}};
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    painter->drawPolygon(pupil, int(std::size(pupil)));

    painter->setBrush(QColor(255, 255, 255, qRound(0.92 * 255)));
    painter->drawEllipse(QRectF(-18, -20, 12, 12));
}

} // namespace tamsel

#include "eye_view.moc"
