#include "panels/screen_picker.h"

#include "capture/screen_capture.h"
#include "panels/first_click_host.h"
#include "panels/floating_panel.h"
#include "panels/x11.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QQuickItem>
#include <QScreen>

#include <QCoroSignal>

#include <cmath>
#include <memory>

namespace tamsel::ScreenPicker {

namespace {

// The picker's one-shot result: the first finish() decides, later ones change nothing. The news
// goes out on a later turn of the event loop, so the panel whose click or key decided is not
// taken down under its own feet.
class Choice : public QObject {
    Q_OBJECT
public:
    bool done = false;
    std::optional<quint32> result;

    void finish(std::optional<quint32> id) {
        if (done)
            return;
        done = true;
        result = id;
        QMetaObject::invokeMethod(this, &Choice::finished, Qt::QueuedConnection);
    }

signals:
    void finished();
};

// What one overlay's view calls: pick (its display) or cancel.
class Actions : public QObject {
    Q_OBJECT
public:
    Actions(Choice* choice, quint32 id, QObject* parent)
        : QObject(parent)
        , m_choice(choice)
        , m_id(id) {}

public slots:
    void pick() {
        if (m_choice)
            m_choice->finish(m_id);
    }
    void cancel() {
        if (m_choice)
            m_choice->finish(std::nullopt);
    }

private:
    QPointer<Choice> m_choice;
    quint32 m_id;
};

// The screen's name for people: its maker and model when the monitor tells them, else the name of
// its connector.
QString displayName(const QScreen* screen) {
    const QString model = (screen->manufacturer() + u' ' + screen->model()).trimmed();
    return model.isEmpty() ? screen->name() : model;
}

// What `screen` shows now; null when it cannot be had.
QImage pictureOf(QScreen* screen) {
    return screen->grabWindow(0).toImage();
}

} // namespace

quint32 displayID(const QScreen* screen) {
    const auto sources = ScreenCapture::sources(OwnClient{});
    if (!sources)
        return 0;
    for (const CaptureDisplay& display : sources->displays)
        if (display.name == screen->name())
            return display.displayID;
    for (const CaptureDisplay& display : sources->displays)
        if (display.frame == screen->geometry())
            return display.displayID;
    return 0;
}

QString sizeText(QSizeF size) {
    return QStringLiteral("%1 \u00d7 %2")
        .arg(qint64(std::trunc(size.width())))
        .arg(qint64(std::trunc(size.height())));
}

QCoro::Task<std::optional<quint32>> pick() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.isEmpty())
        co_return std::nullopt;

    // Without a compositing manager a translucent overlay would show as a flat dark screen: each
    // screen's own picture goes under its dimming, taken once now.
    xcb_connection_t* c = x11::connection();
    const bool blended = !c || x11::compositing(c);

    auto choice = std::make_unique<Choice>();
    // Panels are taken down later (deleteLater): the key or click that ended the picker may still
    // be on its way through one of them.
    const auto drop = [](FloatingPanel* panel) {
        panel->orderOut();
        panel->deleteLater();
    };
    std::vector<std::unique_ptr<FloatingPanel, decltype(drop)>> panels;
    for (QScreen* screen : screens) {
        std::unique_ptr<FloatingPanel, decltype(drop)> panel(new FloatingPanel(FloatingPanel::PickerLevel),
                                                             drop);
        panel->setTakesKeys(true);
        Choice* decider = choice.get();
        panel->onEscape = [decider] { decider->finish(std::nullopt); };
        // Any way an overlay goes away (the window manager's close, Alt+F4, a key, iconified) is
        // a cancel: the person cannot pick on it any more.
        QObject::connect(panel.get(), &FloatingPanel::dismissed, decider,
                         [decider] { decider->finish(std::nullopt); });
        panel->setScreen(screen);
        panel->setGeometry(screen->geometry());
        panel->setTitle(QStringLiteral("Record this screen"));
        auto* actions = new Actions(choice.get(), displayID(screen), panel.get());
        QVariantMap properties{{QStringLiteral("name"), displayName(screen)},
                               {QStringLiteral("size"), sizeText(QSizeF(screen->geometry().size()))}};
        if (!blended)
            properties.insert(QStringLiteral("backdrop"), pictureOf(screen));
        QQuickItem* view = FirstClickHost::host(panel.get(), QStringLiteral("ScreenChoice"), properties);
        if (view) {
            QObject::connect(view, SIGNAL(pick()), actions, SLOT(pick()));
            QObject::connect(view, SIGNAL(cancel()), actions, SLOT(cancel()));
        }
        panel->orderFrontRegardless();
        panels.push_back(std::move(panel));
    }
    // The first overlay takes the keys, so that Escape cancels at once.
    panels.front()->requestActivate();

    // finish() announces itself on a later turn of the event loop: nothing can be missed here.
    auto finished = qCoro(choice.get(), &Choice::finished);
    co_await finished;
    co_return choice->result;
}

} // namespace tamsel::ScreenPicker

#include "screen_picker.moc"
