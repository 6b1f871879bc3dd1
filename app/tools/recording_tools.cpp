#include "tools/recording_tools.h"

#include "controller/hotkey.h"
#include "panels/first_click_host.h"
#include "panels/floating_panel.h"
#include "panels/window_system.h"
#include "tools/control_bar.h"
#include "tools/drawing_overlay.h"
#include "tools/pen_colors.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace tamsel {

namespace {
constexpr int barMargin = 24; // above the bottom of the screen's available area
}

// ---- ToolsModel ----

#define TAMSEL_MODEL_SETTER(Type, name, Name)                                                                \
    void ToolsModel::set##Name(Type value) {                                                                 \
        if (m_##name == value)                                                                               \
            return;                                                                                          \
        m_##name = value;                                                                                    \
        emit name##Changed();                                                                                \
    }
TAMSEL_MODEL_SETTER(int, elapsed, Elapsed)
TAMSEL_MODEL_SETTER(bool, paused, Paused)
TAMSEL_MODEL_SETTER(bool, canDraw, CanDraw)
TAMSEL_MODEL_SETTER(bool, hasCamera, HasCamera)
TAMSEL_MODEL_SETTER(bool, pen, Pen)
TAMSEL_MODEL_SETTER(bool, spot, Spot)
TAMSEL_MODEL_SETTER(int, color, Color)
TAMSEL_MODEL_SETTER(bool, thick, Thick)
TAMSEL_MODEL_SETTER(bool, fade, Fade)
TAMSEL_MODEL_SETTER(bool, canSpot, CanSpot)
TAMSEL_MODEL_SETTER(bool, notesRecorded, NotesRecorded)
TAMSEL_MODEL_SETTER(const QString&, recordKeys, RecordKeys)
TAMSEL_MODEL_SETTER(const QString&, penKeys, PenKeys)
#undef TAMSEL_MODEL_SETTER

// ---- BarActions ----

BarActions::BarActions(ToolActions actions, QObject* parent)
    : QObject(parent)
    , m_actions(std::move(actions)) {}

QVariantList BarActions::colors() const {
    QVariantList list;
    for (const PenColor& pen : penColors)
        list.append(
            QVariantMap{{QStringLiteral("name"), pen.title()}, {QStringLiteral("color"), pen.color()}});
    return list;
}

void BarActions::showTip(const QString& text, QPointF global) {
    if (!m_tip) {
        m_tip = std::make_unique<FloatingPanel>(FloatingPanel::ToolTipLevel);
        m_tip->setTitle(QStringLiteral("Tool tip"));
        m_tip->setTransparentForInput(true);
        if (!FirstClickHost::host(m_tip.get(), QStringLiteral("TipView"))) {
            m_tip.reset();
            return;
        }
    }
    QQuickItem* view = m_tip->contentItem()->childItems().value(0);
    view->setProperty("text", text);
    const QSize size(int(std::ceil(view->implicitWidth())), int(std::ceil(view->implicitHeight())));
    const QRect bar = m_bar ? m_bar->geometry() : QRect(global.toPoint(), QSize(0, 0));
    QRect frame(QPoint(int(std::lround(global.x() - size.width() / 2.0)), bar.top() - size.height() - 6),
                size);
    if (m_bar && m_bar->screen()) {
        const QRect screen = m_bar->screen()->geometry();
        frame.moveLeft(std::clamp(frame.left(), screen.left(),
                                  std::max(screen.left(), screen.right() + 1 - size.width())));
    }
    m_tip->setGeometry(frame);
    m_tip->orderFrontRegardless();
}

void BarActions::hideTip() {
    if (m_tip)
        m_tip->orderOut();
}

FloatingPanel* BarActions::tip() const {
    return m_tip && m_tip->isVisible() ? m_tip.get() : nullptr;
}

// ---- RecordingTools ----

RecordingTools::RecordingTools(QObject* parent)
    : QObject(parent) {}

RecordingTools::~RecordingTools() {
    end();
    // The bars' views read the model, which goes with this object: they go first.
    for (const QPointer<FloatingPanel>& panel : std::as_const(m_leaving))
        delete panel;
}

bool RecordingTools::penKeyRegistered() const {
    return m_penKey && m_penKey->registered();
}

std::optional<quint32> RecordingTools::begin(QScreen* on, bool canDraw, bool hasCamera) {
    end();
    if (!on)
        on = QGuiApplication::primaryScreen();
    m_model.setElapsed(0);
    m_model.setPaused(false);
    m_model.setCanDraw(canDraw);
    m_model.setCanSpot(canDraw && canFollowPointer());
    m_model.setHasCamera(hasCamera);
    m_model.setPen(false);
    m_model.setSpot(false);

    if (canDraw) {
        m_overlay = std::make_unique<DrawingOverlay>(on);
        m_overlay->setColor(m_model.color());
        m_overlay->setThick(m_model.thick());
        m_overlay->setFade(m_model.fade());
        // On a Wayland desktop an X11 grab sees nothing: the controller binds the pen's shortcut
        // through the desktop portal there, where it is offered.
        QPointer<RecordingTools> self(this);
        if (!waylandDesktop())
            m_penKey = std::make_unique<Hotkey>(Qt::ALT | Qt::SHIFT | Qt::Key_D, [self] {
                if (self)
                    self->actions.pen();
            });
    }
    installDrawingActions();

    // The bar: its view's own size, centred on the screen, above the bottom of the available area.
    auto* panel = new FloatingPanel(FloatingPanel::ControlBarLevel);
    panel->setTitle(QStringLiteral("Recording controls"));
    // The view reads the actions until it is gone: they go after the panel.
    auto* barActions = new BarActions(actions);
    barActions->setBar(panel);
    connect(panel, &QObject::destroyed, barActions, &QObject::deleteLater);
    QQuickItem* view = FirstClickHost::host(panel, QStringLiteral("ControlBar"),
                                            {{QStringLiteral("model"), QVariant::fromValue(&m_model)},
                                             {QStringLiteral("actions"), QVariant::fromValue(barActions)}});
    const QSize size =
        view ? QSize(int(std::ceil(view->implicitWidth())), int(std::ceil(view->implicitHeight())))
             : QSize(200, 44);
    const QRect frame = on ? on->geometry() : QRect(0, 0, 1280, 720);
    const QRect area = on ? on->availableGeometry() : frame;
    if (on)
        panel->setScreen(on);
    panel->setGeometry(QRect(QPoint(int(std::lround(frame.x() + frame.width() / 2.0 - size.width() / 2.0)),
                                    area.y() + area.height() - barMargin - size.height()),
                             size));
    m_panel = panel;
    if (view) {
        // The view's size settles when its rows are laid out (before it is drawn), and changes
        // with the pen's row and the texts: the panel follows it each time.
        QPointer<RecordingTools> self(this);
        const auto follow = [self] {
            QMetaObject::invokeMethod(
                self,
                [self] {
                    if (self)
                        self->fitBar();
                },
                Qt::QueuedConnection);
        };
        connect(view, &QQuickItem::implicitWidthChanged, this, follow);
        connect(view, &QQuickItem::implicitHeightChanged, this, follow);
    }
    // The window manager keeps a transient window above the one it is transient for, whatever it
    // raises later: the bar stays above the drawings.
    if (m_overlay && m_overlay->panel())
        panel->setTransientParent(m_overlay->panel());
    panel->orderFrontRegardless();

    if (m_overlay)
        return m_overlay->windowID();
    return std::nullopt;
}

void RecordingTools::installDrawingActions() {
    QPointer<RecordingTools> self(this);
    actions.pen = [self] {
        if (self && self->m_model.canDraw())
            self->setPen(!self->m_model.pen());
    };
    actions.spot = [self] {
        if (!self)
            return;
        self->m_model.setSpot(!self->m_model.spot());
        if (self->m_overlay)
            self->m_overlay->setSpot(self->m_model.spot());
    };
    actions.color = [self](int index) {
        if (!self || index < 0 || index >= int(penColors.size()) || index == self->m_model.color())
            return;
        self->m_model.setColor(index);
        if (self->m_overlay)
            self->m_overlay->setColor(index);
    };
    actions.thick = [self](bool value) {
        if (!self)
            return;
        self->m_model.setThick(value);
        if (self->m_overlay)
            self->m_overlay->setThick(value);
    };
    actions.fade = [self] {
        if (!self)
            return;
        self->m_model.setFade(!self->m_model.fade());
        if (self->m_overlay)
            self->m_overlay->setFade(self->m_model.fade());
    };
    actions.clear = [self] {
        if (self && self->m_overlay && self->m_overlay->view())
            self->m_overlay->view()->clear();
    };
}

void RecordingTools::end() {
    m_penKey.reset();
    if (m_overlay) {
        m_overlay->stopTimer();
        m_overlay.reset(); // takes its panel off the screen
    }
    if (m_panel) {
        m_panel->orderOut();
        // Not at once: end() may run inside one of the bar's own clicks.
        m_panel->deleteLater();
        m_leaving.removeAll(nullptr);
        m_leaving.append(m_panel);
    }
    m_panel = nullptr;
}

void RecordingTools::setPen(bool on) {
    if (on == m_model.pen())
        return;
    m_model.setPen(on);
    if (m_overlay)
        m_overlay->setPen(on);
    // The bar shows or hides its drawing row: its panel follows the view's new size (begin).
}

// Resizes the bar's panel to its view, keeping the panel's horizontal centre and bottom edge
// where they are (the user may have dragged the bar).
void RecordingTools::fitBar() {
    if (!m_panel)
        return;
    const QList<QQuickItem*> children = m_panel->contentItem()->childItems();
    if (children.isEmpty())
        return;
    const QQuickItem* view = children.first();
    const QSize size(int(std::ceil(view->implicitWidth())), int(std::ceil(view->implicitHeight())));
    if (size.isEmpty() || size == m_panel->size())
        return;
    const QRect old = m_panel->geometry();
    const double centre = old.x() + old.width() / 2.0;
    const int bottom = old.y() + old.height();
    m_panel->setGeometry(
        QRect(QPoint(int(std::lround(centre - size.width() / 2.0)), bottom - size.height()), size));
}

} // namespace tamsel
