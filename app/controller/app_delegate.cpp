// The controller's launch, recording commands, alerts and the tray item.

#include "controller/app_delegate.h"

#include "camera/camera_bubble.h"
#include "controller/hotkey.h"
#include "controller/notifier.h"
#include "controller/own_client.h"
#include "controller/portal_shortcuts.h"
#include "controller/wayland_clipboard.h"
#include "home/main_window.h"
#include "look/brand.h"
#include "panels/alert_dialog.h"
#include "panels/countdown.h"
#include "panels/floating_panel.h"
#include "panels/screen_picker.h"
#include "panels/window_system.h"
#include "tools/recording_tools.h"
#include "tools/speaker_notes.h"

#include "capture/capture_backend.h"
#include "capture/screen_capture.h"
#include "engine/recorder.h"
#include "storage/uploader.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>

#include <QCoroTimer>

namespace tamsel {

namespace {

// The tray icons in the house colours, drawn at the tray's usual sizes: a red dot on a cream disc
// (ready), red pause bars (paused) and a red stop square (recording) on the same disc.
QIcon stateIcon(const QString& name) {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor::fromRgb(Brand::ink), size * 0.06));
        painter.setBrush(QColor::fromRgb(Brand::cream));
        const qreal inset = size * 0.06;
        painter.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgb(Brand::red));
        const qreal c = size / 2.0;
        if (name == u"record") {
            const qreal r = size * 0.24;
            painter.drawEllipse(QPointF(c, c), r, r);
        } else if (name == u"pause") {
            const qreal w = size * 0.13, h = size * 0.42, gap = size * 0.08;
            painter.drawRect(QRectF(c - gap - w, c - h / 2, w, h));
            painter.drawRect(QRectF(c + gap, c - h / 2, w, h));
        } else {
            const qreal s = size * 0.38;
            painter.drawRoundedRect(QRectF(c - s / 2, c - s / 2, s, s), size * 0.04, size * 0.04);
        }
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Whether this session's screen can be captured at all: the portal backend, or an X display.
bool canCaptureScreen() {
    return captureBackend() == CaptureBackend::portal || !qEnvironmentVariableIsEmpty("DISPLAY");
}

QSettings settings() {
    return QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel"));
}

} // namespace

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
    , m_bubble(std::make_unique<CameraBubble>())
    , m_notifier(std::make_unique<Notifier>()) {}

AppDelegate::~AppDelegate() {
    qApp->removeEventFilter(this);
    if (m_status)
        m_status->hide();
}

MainWindow& AppDelegate::mainWindow() {
    if (!m_mainWindow)
        m_mainWindow = std::make_unique<MainWindow>(this);
    return *m_mainWindow;
}

void AppDelegate::showMainWindow() {
    mainWindow().show();
}

void AppDelegate::hideMainWindow() {
    if (m_mainWindow && m_mainWindow->window())
        m_mainWindow->window()->hide();
}

// ---- Launch ----

void AppDelegate::launch() {
    if (m_launched)
        return;
    m_launched = true;
    m_account = loadAccount();
    setUpAccount();

    m_menu = std::make_unique<QMenu>();
    m_menu->setToolTipsVisible(true);
    m_menu->setObjectName(QStringLiteral("statusMenu"));
    QObject::connect(m_menu.get(), &QMenu::aboutToShow, this, &AppDelegate::menuWillOpen);
    m_status = std::make_unique<QSystemTrayIcon>();
    m_status->setContextMenu(m_menu.get());
    QObject::connect(m_status.get(), &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger)
                             trayClicked();
                     });

    QPointer<AppDelegate> self(this);
    installHotkeys();
    // On XWayland Qt's clipboard is the X11 one, and natively a Wayland client may set the
    // clipboard only while it has the keyboard focus, which the bar never takes: the link goes to
    // the compositor's clipboard through data-control wherever it is offered.
    if (waylandDesktop())
        m_waylandClipboard = WaylandClipboard::connect();
    m_bubble->onDoubleClick = [self] {
        if (self)
            self->setCircleSize(self->m_bubble->size().next());
    };
    // The bubble shows the plain picture instead; the user learns why the effect is missing.
    QObject::connect(m_bubble.get(), &CameraBubble::effectFailed, this,
                     [this](const QString& why) { alert(QStringLiteral("The camera effect is off"), why); });
    // A camera that fails once shown leaves an empty bubble: it goes, and the user learns why.
    QObject::connect(m_bubble.get(), &CameraBubble::cameraFailed, this,
                     [this](const QString& why, bool wasRunning) {
                         m_camera = false;
                         m_bubble->hide();
                         sync();
                         alert(wasRunning ? QStringLiteral("The camera stopped")
                                          : QStringLiteral("Couldn't turn on the camera"),
                               why);
                     });
    // The camera before keeps running.
    QObject::connect(m_bubble.get(), &CameraBubble::switchFailed, this, [this](const QString& why) {
        alert(QStringLiteral("Couldn't turn on the camera"), why);
    });
    setUpTools();
    installShortcuts();

    refreshTitle();
    m_status->show();
    rebuild();
    showWhenSourcesKnown();
    retryPending();
    m_retryTimer = std::make_unique<QTimer>();
    m_retryTimer->setInterval(60 * 1000);
    QObject::connect(m_retryTimer.get(), &QTimer::timeout, this, &AppDelegate::retryPending);
    m_retryTimer->start();
}

QCoro::Task<void> AppDelegate::showWhenSourcesKnown() {
    QPointer<AppDelegate> self(this);
    co_await refreshSources();
    if (self)
        showMainWindow();
}

void AppDelegate::reopen() {
    showWhenSourcesKnown();
}

// The record shortcut (and the pen's, on Wayland): an X11 key grab on X11. On a Wayland desktop an
// X11 grab sees keys only while one of our X11 windows has the focus, so none is made: the desktop
// portal's shortcuts where it offers them, else the window and the menu say how to bind one.
void AppDelegate::installHotkeys() {
    QPointer<AppDelegate> self(this);
    if (!waylandDesktop()) {
        m_hotkey = std::make_unique<Hotkey>(
            QKeyCombination(Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, Qt::Key_R), [self] {
                if (self)
                    self->toggle();
            });
        return;
    }
    if (!PortalShortcuts::offered())
        return;
    m_shortcuts = std::make_unique<PortalShortcuts>();
    QObject::connect(m_shortcuts.get(), &PortalShortcuts::bound, this, &AppDelegate::rebuild);
    m_shortcuts->bind({{QStringLiteral("record"), QStringLiteral("Start or stop a Tamsel recording"),
                        QStringLiteral("CTRL+ALT+SHIFT+R"),
                        [self] {
                            if (self)
                                self->toggle();
                        }},
                       {QStringLiteral("pen"), QStringLiteral("Draw on the screen while Tamsel records"),
                        QStringLiteral("ALT+SHIFT+D"),
                        [self] {
                            if (self && self->m_tools && self->m_recorder)
                                self->m_tools->actions.pen();
                        }}},
                      parentWindow());
}

QString AppDelegate::recordKeys() const {
    if (!waylandDesktop())
        return QStringLiteral("Ctrl+Alt+Shift+R");
    return m_shortcuts && m_shortcuts->has(QStringLiteral("record"))
               ? m_shortcuts->trigger(QStringLiteral("record"))
               : QString();
}

QString AppDelegate::shortcutHint() const {
    if (const QString keys = recordKeys(); !keys.isEmpty())
        return QStringLiteral("%1 starts and stops from any app.").arg(keys);
    if (m_shortcuts && m_shortcuts->has(QStringLiteral("record"))) // bound to keys it did not name
        return QStringLiteral("Your desktop's Tamsel shortcut starts and stops from any app.");
    return QString::fromUtf8(bindShortcutHint);
}

void AppDelegate::trayClicked() {
    if (waylandDesktop()) {
        // A Wayland desktop tells no application where the pointer is: a menu opened here would
        // land anywhere. The tray host opens the menu on the other button.
        showWhenSourcesKnown();
        return;
    }
    if (m_menu && !m_menu->isVisible())
        m_menu->popup(QCursor::pos());
}

QString AppDelegate::parentWindow() const {
    if (windowSystem() == WindowSystem::wayland)
        return {}; // a Wayland handle needs the xdg-foreign protocol, which Qt 6.4 does not export
    QWindow* window = nullptr;
    if (m_tools && m_tools->bar() && m_tools->bar()->isVisible())
        window = m_tools->bar();
    else if (m_mainWindow && m_mainWindow->window() && m_mainWindow->window()->isVisible())
        window = m_mainWindow->window();
    return window ? QStringLiteral("x11:%1").arg(quint64(window->winId()), 0, 16) : QString();
}

void AppDelegate::installShortcuts() {
    // The keys of a desktop application's usual menus: Ctrl+Q quits, Ctrl+W closes and Ctrl+M
    // minimises the main window, Ctrl+H hides it. The text fields handle the
    // editing keys (Ctrl+X, C, V, A) themselves.
    qApp->installEventFilter(this);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWindowType())
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() != Qt::ControlModifier)
        return false;
    switch (key->key()) {
    case Qt::Key_Q:
        QTimer::singleShot(0, this, &AppDelegate::quit);
        return true;
    // The window keys act on the main window whichever of our windows has the keyboard: a panel
    // (the notes, the picker) is never closed or iconified by them, as nothing would bring it back.
    case Qt::Key_W:
        if (m_mainWindow && m_mainWindow->window()->isVisible())
            m_mainWindow->window()->close();
        return true;
    case Qt::Key_M:
        if (m_mainWindow && m_mainWindow->window()->isVisible())
            m_mainWindow->window()->showMinimized();
        return true;
    case Qt::Key_H:
        if (m_mainWindow) {
            m_mainWindow->rest();
            hideMainWindow();
        }
        return true;
    default:
        return false;
    }
}

void AppDelegate::quit() {
    if (m_quitting)
        return;
    if (!m_recorder) {
        QCoreApplication::quit();
        return;
    }
    if (!confirm(QStringLiteral("Stop recording and quit?"),
                 QStringLiteral(
                     "The recording is saved on this computer and uploads the next time you open Tamsel."),
                 QStringLiteral("Stop and quit")))
        return;
    m_quitting = true;
    // The recording may have stopped by itself while the question was open.
    if (m_recorder)
        quitJob(m_recorder);
    else
        QCoreApplication::quit();
}

void AppDelegate::quitNow() {
    if (m_quitting)
        return;
    m_quitting = true;
    if (m_recorder)
        quitJob(m_recorder);
    else
        QCoreApplication::quit();
}

QCoro::Task<void> AppDelegate::quitJob(std::shared_ptr<Recorder> session) {
    QPointer<AppDelegate> self(this);
    // The upload is not finished here: the next launch's retry sends the rest. Until the stop has
    // saved the record, no retry may take the folder up.
    if (session == m_recorder)
        m_recorder.reset();
    m_uploading.insert(session->folder());
    toolsEnd();
    co_await session->stop();
    if (self)
        refreshTitle();
    QCoreApplication::quit();
}

void AppDelegate::relaunch() {
    if (beforeRelaunch)
        beforeRelaunch();
    if (QProcess::startDetached(QCoreApplication::applicationFilePath(), {}))
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

// ---- Recording commands ----

void AppDelegate::toggle() {
    if (m_recorder) {
        stop();
        return;
    }
    if (!m_account) {
        alert(QStringLiteral("Sign in first"), QStringLiteral("Open the Tamsel menu and sign in."));
        return;
    }
    toggleJob();
}

QCoro::Task<void> AppDelegate::toggleJob() {
    QPointer<AppDelegate> self(this);
    co_await refreshSources();
    if (!self)
        co_return;
    if (!m_displays.isEmpty())
        record(m_displays.first());
    else
        alert(QStringLiteral("Tamsel can't see your screen"),
              QStringLiteral("Tamsel records X11 sessions. Log in to an X11 session, then open it again."));
}

void AppDelegate::recordScreen() {
    if (m_recorder || m_starting)
        return;
    if (m_displays.size() == 1) {
        record(m_displays.first());
        return;
    }
    m_starting = true;
    pickJob();
}

QCoro::Task<void> AppDelegate::pickJob() {
    QPointer<AppDelegate> self(this);
    mainWindow().rest();
    hideMainWindow();
    sync();
    const std::optional<quint32> picked = co_await ScreenPicker::pick();
    if (!self)
        co_return;
    m_starting = false;
    for (const CaptureDisplay& display : m_displays)
        if (picked && display.displayID == *picked) {
            record(display);
            co_return;
        }
    showMainWindow();
}

void AppDelegate::recordWindow(quint32 windowID) {
    for (const CaptureWindow& window : m_windows)
        if (window.windowID == windowID) {
            record(window);
            return;
        }
}

void AppDelegate::record(CaptureSource source) {
    record(std::move(source), Launch{});
}

void AppDelegate::record(CaptureSource source, Launch how) {
    if (!m_account || m_recorder || m_starting)
        return;
    m_starting = true;
    recordJob(std::move(source), std::move(how));
}

QScreen* AppDelegate::screenFor(const CaptureSource& source) const {
    if (const CaptureDisplay* display = source.display())
        for (QScreen* screen : QGuiApplication::screens())
            if (ScreenPicker::displayID(screen) == display->displayID)
                return screen;
    return QGuiApplication::primaryScreen();
}

QCoro::Task<void> AppDelegate::recordJob(CaptureSource source, Launch how) {
    QPointer<AppDelegate> self(this);
    // Every way out clears `starting`; a program that asked is told how it went.
    auto told = std::make_shared<bool>(false);
    const auto tell = [how, told](Answer<QString> answer) {
        if (how.done && !*told) {
            *told = true;
            how.done(std::move(answer));
        }
    };
    auto done = [self, tell] {
        if (self) {
            self->m_starting = false;
            self->m_countingDown = false;
            self->refreshTitle();
        }
        tell(tl::unexpected(Refusal{Refusal::failed, QStringLiteral("The recording did not start.")}));
    };
    // Linux asks no permission for the microphone: the preference alone decides.
    const bool microphone = how.microphone.value_or(microphonePreference());

    if (!source.isDisplay() && m_camera) {
        // The bubble belongs to display recordings only.
        m_camera = false;
        m_bubble->hide();
        sync();
    }
    QScreen* screen = screenFor(source);
    if (!screen) {
        done();
        co_return;
    }
    // The desktop portal records the screen as it is: it cannot leave our windows out, so the
    // notes would show. Said before the countdown, while there is time to hide them.
    if (source.isDisplay() && m_notes && m_notes->isShown() && captureBackend() == CaptureBackend::portal)
        m_notifier->notify(QString::fromUtf8(waylandNotesWarning), 8000);
    mainWindow().rest();
    hideMainWindow();
    if (source.isDisplay() && m_camera)
        m_bubble->move(source.id());
    sync();

    if (how.countdown) {
        m_countingDown = true;
        sync();
        const bool cancelled = co_await Countdown::run(screen);
        if (!self) {
            tell(tl::unexpected(Refusal{Refusal::failed, QStringLiteral("Tamsel has quit.")}));
            co_return;
        }
        m_countingDown = false;
        if (cancelled) {
            showMainWindow();
            tell(tl::unexpected(Refusal{Refusal::failed, QStringLiteral("The countdown was cancelled.")}));
            done();
            co_return;
        }
    }
    announce(QStringLiteral("Starting…"));

    QList<quint32> included;
    // Natively on Wayland no window of ours can lie over the screen and let the pointer through.
    const bool canDraw = source.isDisplay() && canDrawOnScreen();
    if (source.isDisplay() && !canDraw)
        m_notifier->notify(QString::fromUtf8(waylandNoDrawing), 8000);
    if (const std::optional<quint32> tools = toolsBegin(screen, canDraw, m_camera))
        included.append(*tools);
    if (m_tools)
        m_tools->model().setNotesRecorded(source.isDisplay() && captureBackend() == CaptureBackend::portal);
    // The control bar stays in a display recording beside the drawing and the bubble; every
    // other window of ours (main window, notes, menus) is left out by the capture.
    if (source.isDisplay() && m_tools && m_tools->bar())
        included.append(quint32(m_tools->bar()->winId()));
    if (m_camera && m_bubble->panel() && m_bubble->panel()->isVisible())
        included.append(quint32(m_bubble->panel()->winId()));

    Recorder::Options options;
    options.microphone = microphone;
    options.systemAudio = how.systemAudio.value_or(systemAudioPreference());
    options.microphoneID = microphoneIDPreference();
    options.includedWindows = included;
    options.parentWindow = parentWindow();

    if (!m_account) { // signed out while counting down
        toolsEnd();
        showMainWindow();
        tell(tl::unexpected(Refusal{Refusal::notSignedIn, QStringLiteral("Sign in first.")}));
        done();
        co_return;
    }
    auto started = co_await Recorder::start(source, options, *m_account, m_store, ownClient());
    if (!self) {
        tell(tl::unexpected(Refusal{Refusal::failed, QStringLiteral("Tamsel has quit.")}));
        if (started)
            co_await (*started)->discard();
        co_return;
    }
    if (started) {
        const std::shared_ptr<Recorder>& session = *started;
        session->onTick = [self] {
            if (self)
                self->refreshTitle();
        };
        session->onMustStop = [self] {
            if (self)
                self->stop();
        };
        m_recorder = session;
        m_source = source;
        m_flash.reset();
        // The new state is announced before the program that asked is answered.
        m_starting = false;
        m_countingDown = false;
        refreshTitle();
        tell(session->id());
        done();
        for (const QString& notice : session->notices())
            m_notifier->notify(notice, 8000);
        emit recordingStarted();
        co_return;
    }
    toolsEnd();
    const APIError* refusal = started.error().api();
    const bool signedOut = refusal && refusal->status == 401;
    const QString title =
        signedOut ? QStringLiteral("Sign in again") : QStringLiteral("Couldn't start recording");
    const QString message =
        signedOut ? QStringLiteral("Tamsel no longer accepts the saved key.") : started.error().description();
    if (signedOut)
        signOut();
    showMainWindow();
    if (how.done) { // the program that asked is told; nobody here waits for an alert
        tell(tl::unexpected(Refusal{signedOut ? Refusal::notSignedIn : Refusal::failed,
                                    title + QStringLiteral(": ") + message}));
        done();
        co_return;
    }
    done();
    alert(title, message);
}

void AppDelegate::stop() {
    stopSession(true);
}

void AppDelegate::stopSession(bool openLink) {
    if (!m_recorder)
        return;
    // Cleared at once: a second stop finds nothing.
    const std::shared_ptr<Recorder> session = std::move(m_recorder);
    m_recorder.reset();
    toolsEnd();

    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(session->url(), QClipboard::Clipboard);
    if (clipboard->supportsSelection())
        clipboard->setText(session->url(), QClipboard::Selection);
    m_lastLink = session->url();
    if (m_waylandClipboard)
        m_waylandClipboard->setText(session->url());
    emit linkCopied(session->url());
    emit linkReady(session->id(), session->url());

    m_uploading.insert(session->folder());
    announce(QStringLiteral("Link copied"));
    stopJob(session, openLink);
}

QCoro::Task<void> AppDelegate::stopJob(std::shared_ptr<Recorder> session, bool openLink) {
    QPointer<AppDelegate> self(this);
    const QString folder = session->folder();
    const std::shared_ptr<Uploader> uploader = session->uploader();
    uploader->onProgress = progressOf(folder);
    auto stopping = session->stop();
    Result<void> result = co_await stopping;
    if (result) {
        auto finishing = uploader->finish();
        result = co_await finishing;
    }
    uploader->onProgress = nullptr;
    if (!self)
        co_return;
    m_uploading.remove(folder);
    m_progress.remove(folder);
    if (result) {
        m_failures.remove(folder);
        announce(QStringLiteral("Uploaded"));
        const QUrl url(session->url(), QUrl::StrictMode);
        if (openLink && url.isValid() && !url.isRelative())
            QDesktopServices::openUrl(url);
        emit uploadEnded(folder, true);
        emit uploaded(session->id(), session->url());
        if (!session->stopNotice().isEmpty()) // sound only: said, since the movie looks broken
            alert(QStringLiteral("The movie has no picture"), session->stopNotice());
        co_return;
    }
    if (session->discarded()) { // no picture came: there is nothing to keep, and the link is dead
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->text(QClipboard::Clipboard) == session->url())
            clipboard->clear(QClipboard::Clipboard);
        if (m_waylandClipboard)
            m_waylandClipboard->clearIf(session->url());
        sync();
        emit uploadEnded(folder, false);
        alert(QStringLiteral("Nothing was recorded"), result.error().description());
        co_return;
    }
    note(result.error(), folder);
    sync();
    emit uploadEnded(folder, false);
    alert(QStringLiteral("The recording is saved on this computer"),
          QStringLiteral("It hasn't uploaded yet: %1\n%2")
              .arg(result.error().description(),
                   m_refused.contains(folder)
                       ? QStringLiteral("Choose Try again now in the Tamsel menu once that is sorted.")
                       : QStringLiteral("Tamsel will try again.")));
}

void AppDelegate::togglePause() {
    if (m_recorder)
        m_recorder->togglePause();
    refreshTitle();
    toolsSetPaused(m_recorder ? m_recorder->isPaused() : false);
}

void AppDelegate::restart() {
    throwAway(QStringLiteral("Start over?"),
              QStringLiteral("This take is deleted and a new one starts after the countdown."),
              QStringLiteral("Start over"), m_source);
}

void AppDelegate::discard() {
    throwAway(QStringLiteral("Discard this recording?"),
              QStringLiteral("It is deleted from this computer and from Tamsel."), QStringLiteral("Discard"),
              std::nullopt);
}

void AppDelegate::throwAway(const QString& title, const QString& message, const QString& button,
                            std::optional<CaptureSource> then) {
    if (!m_recorder)
        return;
    const std::shared_ptr<Recorder> session = m_recorder;
    if (!confirm(title, message, button))
        return;
    // The question let events run: the recording may have stopped meanwhile.
    if (m_recorder != session)
        return;
    throwAwayNow(std::move(then), true);
}

void AppDelegate::throwAwayNow(std::optional<CaptureSource> then, bool countdown) {
    const std::shared_ptr<Recorder> session = std::move(m_recorder);
    m_recorder.reset();
    toolsEnd();
    refreshTitle();
    throwAwayJob(session, std::move(then), countdown);
}

QCoro::Task<void> AppDelegate::throwAwayJob(std::shared_ptr<Recorder> session,
                                            std::optional<CaptureSource> then, bool countdown) {
    QPointer<AppDelegate> self(this);
    co_await session->discard();
    if (self && then)
        record(*then, Launch{.countdown = countdown});
}

QCoro::Task<void> AppDelegate::refreshSources() {
    if (!canCaptureScreen()) {
        m_needsPermission = true;
        co_return;
    }
    auto found = ScreenCapture::sources(ownClient());
    if (!found) {
        m_displays.clear();
        m_windows.clear();
        co_return;
    }
    // The main display first, the others in the order the server gave.
    QList<CaptureDisplay> displays;
    for (const CaptureDisplay& display : found->displays)
        if (display.primary)
            displays.append(display);
    for (const CaptureDisplay& display : found->displays)
        if (!display.primary)
            displays.append(display);
    m_displays = displays;
    m_windows = found->windows;
    m_needsPermission = false;
}

void AppDelegate::setSources(const QList<CaptureDisplay>& displays, const QList<CaptureWindow>& windows,
                             bool needsPermission) {
    m_displays = displays;
    m_windows = windows;
    m_needsPermission = needsPermission;
}

// ---- The tray item ----

QString AppDelegate::elapsedTitle(double elapsed) {
    const qint64 e = qint64(elapsed);
    return QStringLiteral(" %1:%2").arg(e / 60).arg(e % 60, 2, 10, QLatin1Char('0'));
}

void AppDelegate::refreshTitle() {
    sync();
    const QString icon = !m_recorder              ? QStringLiteral("record")
                         : m_recorder->isPaused() ? QStringLiteral("pause")
                                                  : QStringLiteral("stop");
    if (m_recorder) {
        const int e = int(m_recorder->elapsed());
        toolsSetElapsed(e);
        m_statusTitle = elapsedTitle(m_recorder->elapsed());
    } else {
        m_statusTitle = m_flash ? QStringLiteral(" ") + *m_flash : QString();
    }
    if (!m_status)
        return;
    if (icon != m_statusIconName) {
        m_statusIconName = icon;
        m_status->setIcon(stateIcon(icon));
    }
    m_status->setToolTip(QStringLiteral("Tamsel") + m_statusTitle);
}

void AppDelegate::announce(const QString& text) {
    m_flash = text;
    const quint64 serial = ++m_flashSerial;
    refreshTitle();
    m_notifier->notify(text);
    emit announced(text);
    // Only this message's own timer clears it: a later one keeps its full four seconds. A precise
    // timer: a coarse one may fire 5 % early.
    QTimer::singleShot(4000, Qt::PreciseTimer, this, [this, serial] {
        if (m_flashSerial == serial)
            m_flash.reset();
        refreshTitle();
    });
}

// One alert or question of a kind at a time: asked again while it shows (the hot key pressed three
// times while signed out), the one shown comes forward and nothing more happens.
void AppDelegate::alert(const QString& title, const QString& message) {
    toolsSetPen(false);
    if (!AlertDialog::isShown(title))
        emit alerting(title, message);
    AlertDialog::ask(title, message, {QStringLiteral("OK")});
}

bool AppDelegate::confirm(const QString& title, const QString& message, const QString& button) {
    toolsSetPen(false);
    if (!AlertDialog::isShown(title))
        emit alerting(title, message);
    return AlertDialog::ask(title, message, {button, QStringLiteral("Cancel")}) == 0;
}

// ---- Preferences read at the start of a recording ----

namespace {

// A boolean setting: a stored boolean (or its text form, as the settings file keeps it), else
// `fallback` for a missing key or a value of another kind.
bool boolSetting(const char* key, bool fallback) {
    const QVariant value = settings().value(QLatin1String(key));
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        if (value.toString() == u"true")
            return true;
        if (value.toString() == u"false")
            return false;
    }
    return fallback;
}

} // namespace

bool AppDelegate::microphonePreference() {
    return boolSetting(microphoneKey, true);
}

bool AppDelegate::systemAudioPreference() {
    return boolSetting(systemAudioKey, true);
}

} // namespace tamsel
