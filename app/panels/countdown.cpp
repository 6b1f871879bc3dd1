#include "panels/countdown.h"

#include "panels/first_click_host.h"
#include "panels/floating_panel.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>

#include <QCoroSignal>

#include <chrono>
#include <memory>

namespace tamsel::Countdown {

namespace {

// The two flags the view's buttons set; `flagged` wakes the tick that is waiting.
class Flags : public QObject {
    Q_OBJECT
public:
    bool skip = false;
    bool cancel = false;
    bool any() const { return skip || cancel; }

public slots:
    void setSkip() {
        skip = true;
        emit flagged();
    }
    void setCancel() {
        cancel = true;
        emit flagged();
    }

signals:
    void flagged();
};

} // namespace

QCoro::Task<bool> run(QScreen* on) {
    using namespace std::chrono_literals;
    if (!on)
        on = QGuiApplication::primaryScreen();

    auto flags = std::make_unique<Flags>();
    const auto drop = [](FloatingPanel* panel) {
        panel->orderOut();
        panel->deleteLater();
    };
    std::unique_ptr<FloatingPanel, decltype(drop)> panel(new FloatingPanel(FloatingPanel::PickerLevel), drop);
    panel->setTitle(QStringLiteral("Countdown"));
    if (on) {
        panel->setScreen(on);
        const QRect frame = on->geometry();
        panel->setGeometry(
            QRect(frame.x() + frame.width() / 2 - 120, frame.y() + frame.height() / 2 - 130, 240, 260));
    } else {
        panel->resize(240, 260);
    }
    QQuickItem* view = FirstClickHost::host(panel.get(), QStringLiteral("CountdownView"), {{"number", 3}});
    if (view) {
        QObject::connect(view, SIGNAL(skip()), flags.get(), SLOT(setSkip()));
        QObject::connect(view, SIGNAL(cancel()), flags.get(), SLOT(setCancel()));
    }
    // Closed by the window manager or a key, or iconified: the person does not want to go on.
    QObject::connect(panel.get(), &FloatingPanel::dismissed, flags.get(), &Flags::setCancel);
    panel->orderFrontRegardless();

    for (int number = 3; number >= 1; --number) {
        // Ten ticks of 0.1 s; once a button was clicked the rest pass at once.
        for (int tick = 0; tick < 10 && !flags->any(); ++tick) {
            auto sleeping = qCoro(flags.get(), &Flags::flagged, 100ms);
            co_await sleeping;
        }
        if (flags->any() || number == 1)
            break;
        if (view)
            view->setProperty("number", number - 1);
        panel->orderFrontRegardless();
    }
    co_return flags->cancel;
}

} // namespace tamsel::Countdown

#include "countdown.moc"
