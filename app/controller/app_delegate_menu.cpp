// The controller's tray menu, its lists, the preferences behind them and sync().

#include "controller/app_delegate.h"

#include "camera/camera_bubble.h"
#include "controller/portal_shortcuts.h"
#include "home/main_window.h"
#include "panels/floating_panel.h"
#include "panels/window_system.h"

#include "capture/pulse/sound_capture.h"
#include "engine/recorder.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMenu>
#include <QSettings>
#include <QStandardPaths>

namespace tamsel {

namespace {

// Builds the tray menu and its lists from the controller's current state, carries out the choices
// made in them and copies the same state to the main window. A choice goes to a controller method,
// which changes the bubble, a stored preference or a member, and the methods that change what the
// window shows then call sync(). rebuild() starts with sync(), so menu and window are drawn from
// the same values. The items are not bound to the state: they show what held when they were built,
// and menuWillOpen() builds them afresh for each opening.
QSettings settings() {
    // Each call makes a new object, yet QSettings objects with the same names share their values
    // within the process, so a write through one is read by the next.
    return QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel"));
}

// Turns a stored raw value into a title: "large" becomes "Large", and an empty string stays empty.
QString capitalised(const QString& raw) {
    return raw.left(1).toUpper() + raw.mid(1);
}

// An item whose choice runs `run`, holding the controller weakly.
QAction* addAction(QMenu* menu, AppDelegate* app, const QString& title, std::function<void(AppDelegate*)> run,
                   bool enabled = true) {
    QAction* action = menu->addAction(title);
    action->setEnabled(enabled);
    QPointer<AppDelegate> self(app);
    // `app` is the context object, so Qt drops the connection when the controller is destroyed.
    QObject::connect(action, &QAction::triggered, app, [self, run] {
        if (self)
            run(self);
    });
    return action;
}

// A switch: an enabled item with a checkmark when `on`.
QAction* addSwitch(QMenu* menu, AppDelegate* app, const QString& title, bool on,
                   std::function<void(AppDelegate*)> run) {
    QAction* action = addAction(menu, app, title, std::move(run));
    // Qt flips a checkable item's mark by itself on a click, before `run` is called. The mark is
    // therefore not proof that the change succeeded; the next rebuild sets it from the real state.
    action->setCheckable(true);
    action->setChecked(on);
    return action;
}

// A line of information: disabled, cut to 69 characters and "…" from 71 characters on.
QAction* addInformation(QMenu* menu, const QString& text) {
    QAction* action = menu->addAction(AppDelegate::truncated(text, 70, 69));
    action->setEnabled(false);
    return action;
}

// The window flags are passed along because setParent with a parent alone would clear them, and
// the list would become an embedded child instead of a pop-up.
QAction* addSubmenu(QMenu* menu, const QString& title, QMenu* list, bool enabled = true) {
    // The list belongs to the menu from now on; it goes when the menu is next rebuilt.
    list->setParent(menu, list->windowFlags());
    list->setTitle(title);
    QAction* action = menu->addMenu(list);
    action->setEnabled(enabled);
    return action;
}

} // namespace

// With limit 70 and keep 69, a text of 70 characters stays whole and one of 71 becomes 69 plus the
// ellipsis, 70 in all. `keep` must stay below `limit` for the result to fit.
QString AppDelegate::truncated(const QString& text, int limit, int keep) {
    return text.size() > limit ? text.left(keep) + QStringLiteral("…") : text;
}

// Only the host is compared, so a port or path makes no difference to the region found. A server
// that belongs to no region is shown by its host name.
QString AppDelegate::accountLine(const Account& account) {
    QString place = account.server.host();
    for (const Region region : Region::allCases())
        if (region.origin().host() == account.server.host()) {
            place = region.label();
            break;
        }
    return QStringLiteral("Tamsel · ") + place;
}

// The stored id counts only while the sound server lists that microphone. Otherwise the answer is
// none and the stored value is left alone, so the choice returns when the device does.
std::optional<QString> AppDelegate::microphoneIDPreference() {
    const QVariant value = settings().value(QLatin1String(microphoneIDKey));
    if (value.typeId() != QMetaType::QString || value.toString().isEmpty())
        return std::nullopt;
    const auto microphones = SoundCapture::microphones();
    if (!microphones)
        return std::nullopt;
    for (const SoundDevice& device : *microphones)
        if (device.id == value.toString())
            return device.id;
    return std::nullopt;
}

void AppDelegate::menuWillOpen() {
    rebuild();
    // New displays and windows show at the next opening: the open menu stays as it is.
    refreshSources();
}

void AppDelegate::rebuild() {
    // Comes before the menu test, so the window is brought up to date even when there is no tray
    // menu.
    sync();
    if (!m_menu)
        return;
    // clear() removes the items but does not delete the submenus, which are children of the menu.
    // Without this loop the old lists would pile up with every opening.
    for (QMenu* list : m_menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
        list->deleteLater();
    m_menu->clear();
    QMenu* menu = m_menu.get();

    const QString keys = recordKeys();
    const QString withKeys = keys.isEmpty() ? QString() : QStringLiteral("  ") + keys;
    // A running recording comes before everything else, even a missing account: its three commands
    // are the whole menu until it ends.
    if (m_recorder) {
        addAction(menu, this, QStringLiteral("Stop and copy link") + withKeys, &AppDelegate::stop);
        addAction(menu, this, m_recorder->isPaused() ? QStringLiteral("Resume") : QStringLiteral("Pause"),
                  &AppDelegate::togglePause);
        addAction(menu, this, QStringLiteral("Discard…"), &AppDelegate::discard);
        return;
    }
    // From here on m_account is set, which the account line near the end relies on when it
    // dereferences it.
    if (!m_account) {
        addInformation(menu, QStringLiteral("Sign in to record"));
        addAction(menu, this, QStringLiteral("Sign in…"), [](AppDelegate* app) { app->connect(); });
        menu->addSeparator();
        addAction(menu, this, QStringLiteral("Quit Tamsel"), &AppDelegate::quit);
        return;
    }

    if (m_needsPermission) {
        // No settings page grants screen capture here: the session itself must change.
        addInformation(menu, QStringLiteral("Tamsel can't capture this session's screen"));
        addAction(menu, this, QStringLiteral("Reopen Tamsel"), &AppDelegate::relaunch);
    } else {
        // The shortcut is appended only to the title without the ellipsis, since `+` binds tighter
        // than `?:`. With two or more displays the item shows no keys.
        addAction(menu, this,
                  m_displays.size() >= 2 ? QStringLiteral("Record screen…")
                                         : QStringLiteral("Record screen") + withKeys,
                  &AppDelegate::recordScreen, !m_starting && !m_displays.isEmpty());
        // The hint appears only when there is no key text and the portal has no "record" shortcut
        // either.
        if (keys.isEmpty() && !(m_shortcuts && m_shortcuts->has(QStringLiteral("record"))))
            addInformation(menu, QStringLiteral("Shortcut: bind tamsel toggle in your desktop's settings"));
        // The list leaves out small and untitled windows (tool tips, docks, splash screens): say so.
        addSubmenu(menu, QStringLiteral("Record a window"), windowList(), !m_windows.isEmpty() && !m_starting)
            ->setToolTip(QString::fromUtf8(windowRule));
    }
    menu->addSeparator();
    addSwitch(menu, this, QStringLiteral("Camera bubble"), m_camera, &AppDelegate::toggleCamera);
    // The preference is read again at the click, so the item inverts the value of that moment and
    // not the one it was drawn with.
    addSwitch(menu, this, QStringLiteral("Microphone"), microphonePreference(), [](AppDelegate*) {
        settings().setValue(QLatin1String(microphoneKey), !microphonePreference());
    });
    addSwitch(menu, this, QStringLiteral("Computer sound"), systemAudioPreference(), [](AppDelegate*) {
        settings().setValue(QLatin1String(systemAudioKey), !systemAudioPreference());
    });
    addSubmenu(menu, QStringLiteral("Bubble size"), circleSizeList());
    addSubmenu(menu, QStringLiteral("Bubble shape"), shapeList());
    addSubmenu(menu, QStringLiteral("Camera background"), backgroundList());
    addSubmenu(menu, QStringLiteral("Camera and microphone"), deviceList());
    addAction(menu, this, QStringLiteral("Speaker notes"), &AppDelegate::toggleNotes);

    // Uploads: running ones, and the recordings waiting with their first failure.
    const int waiting = waitingCount();
    // The section appears for running uploads, waiting recordings or both, and the retry commands
    // only when something waits.
    if (!m_uploading.isEmpty() || waiting > 0) {
        menu->addSeparator();
        if (!m_uploading.isEmpty())
            m_uploadingItem = addInformation(menu, uploadingLine());
        if (waiting > 0) {
            addInformation(menu, QStringLiteral("Waiting to upload: %1").arg(waiting));
            if (const std::optional<QString> failure = waitingFailure())
                addInformation(menu, *failure);
            addAction(menu, this, QStringLiteral("Try again now"), &AppDelegate::tryAgainNow);
            addAction(menu, this, QStringLiteral("Show recordings on this computer"),
                      &AppDelegate::showRecordings);
        }
    }
    menu->addSeparator();
    addAction(menu, this, QStringLiteral("Open my library"), &AppDelegate::openLibrary);
    addInformation(menu, accountLine(*m_account));
    addAction(menu, this, QStringLiteral("Sign out"), &AppDelegate::signOut);
    addAction(menu, this, QStringLiteral("Quit Tamsel"), &AppDelegate::quit);
}

// Like the other lists, this one is returned without a parent, so the caller must take charge of
// it: addSubmenu gives it to the menu, and popUpList has it deleted once it hides.
QMenu* AppDelegate::windowList() {
    auto* list = new QMenu;
    for (const CaptureWindow& window : m_windows) {
        const QString application = window.application.isEmpty() ? QStringLiteral("App") : window.application;
        // The item keeps its own copy, because m_windows can be refreshed while the menu is open
        // and a reference into it would dangle.
        const CaptureWindow chosen = window;
        addAction(list, this, truncated(application + QStringLiteral(": ") + window.title, 60, 59),
                  [chosen](AppDelegate* app) { app->record(chosen); });
    }
    return list;
}

QMenu* AppDelegate::circleSizeList() {
    auto* list = new QMenu;
    for (const CircleSize size : CircleSize::allCases())
        addSwitch(list, this, capitalised(size.rawValue()), m_bubble->size() == size,
                  [size](AppDelegate* app) { app->setCircleSize(size); });
    return list;
}

QMenu* AppDelegate::shapeList() {
    auto* list = new QMenu;
    for (const BubbleShape shape : BubbleShape::allCases())
        addSwitch(list, this, capitalised(shape.rawValue()), m_bubble->shape() == shape,
                  [shape](AppDelegate* app) { app->setShape(shape); });
    return list;
}

QMenu* AppDelegate::backgroundList() {
    auto* list = new QMenu;
    const bool hasPicture = QFileInfo(CameraBubble::picturePath()).isFile();
    for (const CameraBackground background : CameraBackground::allCases()) {
        // The picture background is offered only once a picture file exists; until then the way to
        // it is the item below that chooses one.
        if (background == CameraBackground::image && !hasPicture)
            continue;
        addSwitch(list, this, background.label(), m_bubble->background() == background,
                  [background](AppDelegate* app) {
                      app->m_bubble->setBackground(background);
                      app->sync();
                  });
    }
    list->addSeparator();
    addAction(list, this, QStringLiteral("Choose a picture…"), &AppDelegate::choosePicture);
    return list;
}

// Finds which camera and microphone to tick by the same rule: the chosen device if it is still
// present, else the system's default. Choosing a camera acts on the bubble, while choosing a
// microphone only stores its id.
QMenu* AppDelegate::deviceList() {
    auto* list = new QMenu;
    // Cameras: the bubble's choice while it exists, else the system's default.
    const QList<QCameraDevice> cameras = CameraBubble::cameras();
    std::optional<QString> camera;
    if (const auto id = m_bubble->cameraID())
        for (const QCameraDevice& device : cameras)
            if (QString::fromUtf8(device.id()) == *id)
                camera = id;
    // Reached when nothing was chosen or the chosen camera is unplugged. With no default either,
    // `camera` stays empty, equals no id and leaves every item unticked.
    if (!camera && !QMediaDevices::defaultVideoInput().isNull())
        camera = QString::fromUtf8(QMediaDevices::defaultVideoInput().id());
    list->addAction(QStringLiteral("Camera"))->setEnabled(false);
    for (const QCameraDevice& device : cameras) {
        const QString id = QString::fromUtf8(device.id());
        addSwitch(list, this, device.description(), camera == id,
                  [id](AppDelegate* app) { app->m_bubble->use(id); });
    }
    if (cameras.isEmpty())
        list->addAction(QStringLiteral("None found"))->setEnabled(false);
    list->addSeparator();

    // Microphones: the sound server's sources that are no output's monitor.
    QList<SoundDevice> microphones;
    if (auto found = SoundCapture::microphones())
        microphones = *found;
    std::optional<QString> microphone = microphoneIDPreference();
    // `standard` can fail or succeed with no device in it, so both levels are tested before the id
    // is read.
    if (!microphone)
        if (auto standard = SoundCapture::defaultMicrophone(); standard && *standard)
            microphone = (*standard)->id;
    list->addAction(QStringLiteral("Microphone"))->setEnabled(false);
    for (const SoundDevice& device : microphones) {
        const QString id = device.id;
        addSwitch(list, this, device.name, microphone == id,
                  [id](AppDelegate*) { settings().setValue(QLatin1String(microphoneIDKey), id); });
    }
    if (microphones.isEmpty())
        list->addAction(QStringLiteral("None found"))->setEnabled(false);
    return list;
}

void AppDelegate::toggleCamera() {
    if (const Result<void> switched = setCamera(!m_camera); !switched)
        alert(QStringLiteral("Couldn't turn on the camera"), switched.error().description());
}

// Returns the failure instead of showing it, so that toggleCamera can raise an alert and
// recordForJob can refuse with the same message. Asking for the state already in force succeeds
// without touching the bubble.
Result<void> AppDelegate::setCamera(bool on) {
    if (on == m_camera)
        return {};
    if (!on) {
        m_camera = false;
        m_bubble->hide();
        sync();
        return {};
    }
    // Linux asks no permission for the camera: the bubble either starts it or says why not.
    if (Result<void> shown = m_bubble->show(); !shown) {
        // m_camera is still false here, so this sync tells the window that the camera stayed off.
        sync();
        return shown;
    }
    // Set only after the bubble has started, so m_camera never claims a camera that failed to
    // show.
    m_camera = true;
    sync();
    return {};
}

// The new size is given to the bubble before resize(), and stored so that it can outlast this run.
// setShape follows the same steps with its own key.
void AppDelegate::setCircleSize(CircleSize size) {
    m_bubble->setSize(size);
    settings().setValue(QStringLiteral("circleSize"), size.rawValue());
    m_bubble->resize();
    sync();
}

void AppDelegate::setShape(BubbleShape shape) {
    m_bubble->setShape(shape);
    settings().setValue(QStringLiteral("circleShape"), shape.rawValue());
    m_bubble->resize();
    sync();
}

void AppDelegate::choosePicture() {
    toolsSetPen(false);
    const QString path = QFileDialog::getOpenFileName(
        nullptr, QStringLiteral("Choose a picture"),
        QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), CameraBubble::pictureFilter());
    // An empty path means the dialog was cancelled, and the present picture stays.
    if (path.isEmpty())
        return;
    // The picture is read and checked off the GUI thread: a large photograph takes a while.
    [](QPointer<AppDelegate> self, QString path) -> QCoro::Task<void> {
        // `self` and `path` are parameters and not captures: parameters live in the coroutine's
        // frame, while the lambda object itself is gone once the first suspension returns.
        const auto used = co_await self->m_bubble->usePicture(path);
        if (!self)
            co_return;
        if (!used) {
            self->alert(used.error().title, used.error().message);
            co_return;
        }
        self->sync();
    }(QPointer<AppDelegate>(this), path);
}

void AppDelegate::setMicrophone(bool on) {
    settings().setValue(QLatin1String(microphoneKey), on);
    sync();
}

void AppDelegate::setSystemAudio(bool on) {
    settings().setValue(QLatin1String(systemAudioKey), on);
    sync();
}

void AppDelegate::openLibrary() {
    if (!m_account)
        return;
    QUrl library = m_account->server;
    // The server's own path is kept and given exactly one slash: an empty path leads to "/home",
    // and "/team" or "/team/" to "/team/home".
    QString path = library.path();
    if (!path.endsWith(u'/'))
        path += u'/';
    library.setPath(path + QStringLiteral("home"));
    QDesktopServices::openUrl(library);
}

// Pushes the whole state to the window's model every time instead of only what changed, so a
// method that alters any of it needs just this one call. The phase is chosen in the order
// rebuild() uses: recording, signed out, no permission, ready.
void AppDelegate::sync() {
    WindowModel& model = mainWindow().model();
    if (m_recorder)
        model.setPhase(Phase::recordingPaused(m_recorder->isPaused()));
    else if (!m_account)
        model.setPhase({Phase::signedOut});
    else if (m_needsPermission)
        model.setPhase({Phase::needsPermission});
    else
        model.setPhase({Phase::ready});
    if (m_recorder)
        model.setElapsed(int(m_recorder->elapsed()));
    QList<Screen> screens;
    // Only the id and size of each display are passed on, not its position.
    for (const CaptureDisplay& display : m_displays)
        screens.append({display.displayID, display.frame.width(), display.frame.height()});
    model.setDisplays(screens);
    model.setWindows(m_windows);
    model.setStarting(m_starting);
    model.setCamera(m_camera);
    model.setCircleSize(capitalised(m_bubble->size().rawValue()));
    model.setShape(capitalised(m_bubble->shape().rawValue()));
    model.setBackground(m_bubble->background().label());
    model.setMicrophone(microphonePreference());
    model.setSystemAudio(systemAudioPreference());
    model.setNote(m_flash);
    model.setUploading(int(m_uploading.size()));
    model.setTransfer(transfer());
    // Recordings may still wait on this computer after a sign-out, but they are counted only for a
    // signed-in user.
    model.setWaiting(m_account ? waitingCount() : 0);
    model.setFailure(waitingFailure());
    model.setDamaged(damagedText());
    if (m_account)
        model.setAccount(accountLine(*m_account));
    model.setShortcutHint(shortcutHint());
    // The pen's key comes from the portal when it has bound one. Without that, a Wayland desktop
    // shows no key and any other shows Alt+Shift+D.
    toolsSetKeys(recordKeys(), m_shortcuts && m_shortcuts->has(QStringLiteral("pen"))
                                   ? m_shortcuts->trigger(QStringLiteral("pen"))
                               : waylandDesktop() ? QString()
                                                  : QStringLiteral("Alt+Shift+D"));
    // Sent on every call, even when no value differs, so a listener must not take it as proof of a
    // change.
    emit changed();
}

} // namespace tamsel
