#pragma once

// The application controller: the one object through which every command reaches the program's
// logic (the tray item and its menu, the main window, the control bar, the camera bubble, the
// global hot key, a second launch with its arguments). It owns the single running recording, the
// signed-in account, the recording store, the camera bubble, the recording tools, the speaker
// notes and the main window, and keeps the state the menu, the tray item and the window show.
//
// Everything runs on the GUI thread. The asynchronous steps are coroutines on the GUI thread that
// suspend without blocking it; re-entry is guarded by `starting`, by clearing the running recorder
// before waiting in stop(), and by the `uploading` set. Jobs check that the controller still
// exists after every wait.
//
// The operations live in several files: app_delegate.cpp (launch, recording commands, the tray
// item), app_delegate_menu.cpp (the tray menu, preferences, sync), app_delegate_pending.cpp
// (pending uploads and their retry), app_delegate_account.cpp (sign-in and the account),
// app_delegate_tools.cpp (the recording tools and speaker notes), app_delegate_callers.cpp (the
// commands of other programs, which reach it over D-Bus).

#include "capture/capture_source.h"
#include "controller/window_model.h"
#include "media/error.h"
#include "service/account.h"
#include "storage/recording_store.h"
#include "storage/uploader.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QEvent;
class QIcon;
class QMenu;
class QScreen;
class QSystemTrayIcon;
class QTimer;

namespace tamsel {

class CameraBubble;
class CircleSize;
class BubbleShape;
class Hotkey;
class MainWindow;
class Notifier;
class PortalShortcuts;
class WaylandClipboard;
class Recorder;
class RecordingTools;
class SignIn;
class SingleInstance;
class SpeakerNotes;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // The preference keys of the settings ("Tamsel"/"Tamsel" in QSettings).
    static constexpr const char* microphoneKey = "microphone";
    static constexpr const char* systemAudioKey = "systemAudio";
    static constexpr const char* microphoneIDKey = "microphoneID";
    // The tool tip of "Record a window": which windows the list offers.
    static constexpr const char* windowRule =
        "Windows at least 200 \u00d7 150 with a title; smaller or untitled ones are left out";
    // The notice before a display recording on Wayland while the speaker notes show.
    static constexpr const char* waylandNotesWarning =
        "The speaker notes will show in this recording: on Wayland the screen capture can't leave Tamsel's "
        "windows out.";
    // The same, when the notes are opened while a display recording runs there.
    static constexpr const char* waylandNotesRecorded =
        "The speaker notes show in this recording: on Wayland the screen capture can't leave Tamsel's "
        "windows out.";
    // Said at the start of a display recording on a Wayland desktop without XWayland.
    static constexpr const char* waylandNoDrawing =
        "Drawing on the screen needs XWayland, which this Wayland session doesn't have.";
    // The window's hint where the desktop binds no shortcut for us.
    static constexpr const char* bindShortcutHint =
        "To start and stop from any app, bind a shortcut to the command tamsel toggle in your desktop's "
        "keyboard settings.";

    // Creates the controller and everything it owns; nothing shows until launch(). Needs a
    // QApplication; GUI thread.
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // ---- Launch and application events ----

    // The launch sequence: the account, the tray item and its menu, the record hot key, the bubble
    // and tool actions, the tray title, the sources then the main window, the retry of pending
    // uploads at once and every 60 seconds. Once.
    void launch();
    // A second launch without arguments: refreshes the sources, then shows the main window.
    Q_INVOKABLE void reopen();
    // Quits, asking first while a recording runs: confirmed, the recording is stopped (its upload
    // finishes at the next launch) and the application quits; cancelled, nothing happens.
    Q_INVOKABLE void quit();
    // Quits without asking (the session ends, a signal): a running recording is stopped and kept
    // for the next launch to upload.
    void quitNow();
    // Starts a new instance of the program, then quits this one.
    Q_INVOKABLE void relaunch();
    // URLs handed to the program (a second launch, the desktop entry), as the raw text received.
    // Callback URLs of the tamsel scheme go to the sign-in; others are ignored.
    void openUrls(const QStringList& urls);
    // A launch brought a sign-in link too long to hand over: the alert says so (the launcher has no
    // window, and the browser gives it no terminal).
    void refuseLongCallback();
    // Takes later launches from `instance` (which must outlive this): a plain launch reopens the
    // window, callbacks go to openUrls, a callback too long to hand over is refused with an alert.
    void listenTo(SingleInstance& instance);

    // ---- Recording commands ----

    // The record hot key: stops a running recording, else records the main display.
    Q_INVOKABLE void toggle();
    // Records a display, with the screen picker when there are several. Nothing while a recording
    // runs or a start is under way.
    Q_INVOKABLE void recordScreen();
    // The whole start sequence for `source` (microphone, screen, countdown, tools, start). Nothing
    // without an account, while a recording runs or while a start is under way.
    void record(CaptureSource source);
    // Records the known window with the X id `windowID` (the window list).
    Q_INVOKABLE void recordWindow(quint32 windowID);
    // Stops the recording: the link goes on the clipboard at once, then the upload finishes and
    // the link opens in the browser. Nothing without a recording.
    Q_INVOKABLE void stop();
    Q_INVOKABLE void togglePause();
    // Asks, then throws the take away and starts again on the same source after the countdown.
    Q_INVOKABLE void restart();
    // Asks, then throws the recording away, here and on the service.
    Q_INVOKABLE void discard();
    // Refreshes the known displays and windows and whether the screen can be captured. Suspends.
    QCoro::Task<void> refreshSources();
    // sync(), then redraws the tray item's icon and title.
    void refreshTitle();
    // Shows `text` beside the tray item (and as a desktop notification) for 4 seconds.
    void announce(const QString& text);
    // A modal alert with `title` and `message`, the pen switched off first.
    void alert(const QString& title, const QString& message);
    // A modal question with `button` and "Cancel"; true when `button` was chosen.
    bool confirm(const QString& title, const QString& message, const QString& button);

    // ---- Tray menu and preferences ----

    // sync(), then empties and refills the tray menu from the current state.
    void rebuild();
    // Copies the controller's state into the main window's model (making the window, unshown,
    // when it does not exist yet).
    Q_INVOKABLE void sync();
    // Switches the camera bubble off, or on (an alert when the camera cannot start).
    Q_INVOKABLE void toggleCamera();
    void setCircleSize(CircleSize size);
    void setShape(BubbleShape shape);
    // Asks for a picture file and makes it the camera background.
    Q_INVOKABLE void choosePicture();
    Q_INVOKABLE void setMicrophone(bool on);
    Q_INVOKABLE void setSystemAudio(bool on);
    // New menus, owned by the caller (the tray menu and the main window's pop-up menus).
    QMenu* windowList();
    QMenu* circleSizeList();
    QMenu* shapeList();
    QMenu* backgroundList();
    QMenu* deviceList();
    // Opens the account's library in the browser.
    Q_INVOKABLE void openLibrary();
    // The main window's pop-up lists: "windowList", "circleSizeList", "shapeList",
    // "backgroundList" or "deviceList", shown at the pointer (app_delegate_home.cpp).
    Q_INVOKABLE void popUpList(const QString& name);
    // Shows or hides the speaker notes.
    Q_INVOKABLE void toggleSpeakerNotes() { toggleNotes(); }

    // ---- Pending uploads (app_delegate_pending.cpp) ----

    // Starts a retry job for every pending recording that may be retried now.
    Q_INVOKABLE void retryPending();
    // Remembers `error` as the last failure of the recording in `folder`; a refusal that is not
    // worth retrying keeps the timer from retrying it.
    void note(const Error& error, const QString& folder);
    // Forgets the refusals, retries at once, syncs.
    Q_INVOKABLE void tryAgainNow();
    // Opens the folder of local recordings in the file browser.
    Q_INVOKABLE void showRecordings();
    // The pending recordings that no job uploads and that are not the running recording.
    int waitingCount() const;
    // What the home view says of recordings whose record cannot be read; empty when none.
    QString damagedText() const;
    // The failure text of the first waiting recording that has one.
    std::optional<QString> waitingFailure() const;
    // How far the uploads under way have gone, summed over those whose movie has been measured;
    // none when none has been.
    std::optional<Transfer> transfer() const;
    // "Uploading N…", with the transfer after " · " when it is known: the menu's line.
    QString uploadingLine() const;
    // At most this often the window and the menu take news of the uploads under way.
    static constexpr int progressIntervalMs = 250;

    // ---- Account (app_delegate_account.cpp) ----

    // Starts a sign-in for every region.
    Q_INVOKABLE void connect();
    using QObject::connect;
    // The outcome of a sign-in: success adopts the account, failure is an alert.
    void finishSignIn(const Result<Account>& result);
    // Stores and adopts `account`.
    void signedIn(const Account& account);
    // Forgets the account; a running recording goes on.
    Q_INVOKABLE void signOut();

    // ---- Commands of other programs (app_delegate_callers.cpp; over D-Bus, bus_service.h) ----
    //
    // They do what the menu's items do, but a program has asked already: no question is put, no
    // alert repeats what the caller is answered, and no browser opens at the end.

    // Why a program's command was refused, with the sentence the window would show.
    struct Refusal {
        enum Kind { notSignedIn, busy, noRecording, failed };
        Kind kind = failed;
        QString message;
    };
    template <typename T> using Answer = tl::expected<T, Refusal>;
    // A recording as a program asks for it. Unset choices are the menu's.
    struct StartRequest {
        std::optional<QString> display; // RandR output id or name; none (and no window): the main one
        std::optional<quint32> window;  // X window id
        bool countdown = false;
        std::optional<bool> microphone;
        std::optional<bool> systemAudio;
        std::optional<bool> camera; // switches the bubble as the menu's switch does
    };
    // Starts a recording: `done` gets its id once the service has started it, or the refusal. It is
    // called exactly once, perhaps before this returns.
    void recordFor(StartRequest request, std::function<void(Answer<QString>)> done);
    // Stops the recording as stop() does, without opening the link: the link.
    Answer<QString> stopFor();
    // Pauses (`paused`) or resumes; nothing when it already is so.
    Answer<void> pauseFor(bool paused);
    // Start over and discard, without the question.
    Answer<void> restartFor();
    Answer<void> discardFor();
    // "idle", "starting", "countdown", "recording" or "paused".
    QString state() const;
    // The link of the last recording stopped, empty before the first.
    const QString& lastLink() const { return m_lastLink; }

    // ---- State, for the views and tests ----

    const std::optional<Account>& account() const { return m_account; }
    const std::shared_ptr<Recorder>& recorder() const { return m_recorder; }
    bool starting() const { return m_starting; }
    bool camera() const { return m_camera; }
    bool needsPermission() const { return m_needsPermission; }
    const QList<CaptureDisplay>& displays() const { return m_displays; }
    const QList<CaptureWindow>& windows() const { return m_windows; }
    const std::optional<QString>& flash() const { return m_flash; }
    const QSet<QString>& uploading() const { return m_uploading; }
    const QHash<QString, QString>& failures() const { return m_failures; }
    const QSet<QString>& refused() const { return m_refused; }
    const RecordingStore& store() const { return m_store; }
    CameraBubble& bubble() { return *m_bubble; }
    // The speaker notes' panel once first shown, else null.
    SpeakerNotes* speakerNotes() const;
    QMenu* menu() const { return m_menu.get(); }
    QSystemTrayIcon* status() const { return m_status.get(); }
    // The main window, made on first use.
    MainWindow& mainWindow();
    // The keys of the record shortcut that works from any application ("Ctrl+Alt+Shift+R", or as
    // the desktop portal bound them on Wayland); empty where there is none.
    QString recordKeys() const;
    // The main window's line about the shortcut: its keys, or how to bind one to `tamsel toggle`.
    QString shortcutHint() const;
    // The tray icon was clicked (its activation): shows the main window on a Wayland desktop, whose
    // tray host opens the menu itself on the other button; elsewhere opens the menu.
    void trayClicked();
    // The text beside the tray icon: " 1:05" while recording, else " " and the flash, else empty.
    const QString& statusTitle() const { return m_statusTitle; }
    // "record", "pause" or "stop": the tray icon shown.
    const QString& statusIcon() const { return m_statusIconName; }
    // The microphone preference (true when missing or not a boolean).
    static bool microphonePreference();
    static bool systemAudioPreference();
    // The chosen microphone when it exists now, else none.
    static std::optional<QString> microphoneIDPreference();
    // The title of the tray item while recording, " m:ss" with minutes not folded into hours.
    static QString elapsedTitle(double elapsed);
    // "Tamsel · " and the account's place ("Global", "European Union" or the server's host).
    static QString accountLine(const Account& account);
    // `text` cut to its first `keep` characters and "…" when it has more than `limit`.
    static QString truncated(const QString& text, int limit, int keep);

    // Called by relaunch() before the new instance starts: lets it become the running one.
    std::function<void()> beforeRelaunch;

    // For tests: the sources as if refreshSources() had found them.
    void setSources(const QList<CaptureDisplay>& displays, const QList<CaptureWindow>& windows,
                    bool needsPermission = false);
    // For tests: the account as if signed in (none: signed out), without the keychain.
    void setAccount(const std::optional<Account>& account) { m_account = account; }

signals:
    // An alert or question is about to show (tests and screenshots).
    void alerting(const QString& title, const QString& message);
    // A flash was announced.
    void announced(const QString& text);
    // The link was put on the clipboard by stop().
    void linkCopied(const QString& url);
    // The upload of a stopped recording ended: `ok` when it finished on the service.
    void uploadEnded(const QString& folder, bool ok);
    // A recording has started (after the countdown and the service's answer).
    void recordingStarted();
    // The link of the recording `id` is on the clipboard (at the stop).
    void linkReady(const QString& id, const QString& link);
    // The recording `id` has finished uploading (after a stop or a retry).
    void uploaded(const QString& id, const QString& link);
    // The state that sync() copies into the window may have changed (a start, a stop, a tick).
    void changed();

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    QCoro::Task<void> toggleJob();
    QCoro::Task<void> showWhenSourcesKnown();
    // How a start goes: the person's way (countdown, alerts) or a program's (its `done` is told).
    struct Launch {
        bool countdown = true;
        std::optional<bool> microphone;
        std::optional<bool> systemAudio;
        std::function<void(Answer<QString>)> done; // set for a program: told instead of an alert
    };
    void record(CaptureSource source, Launch how);
    QCoro::Task<void> recordJob(CaptureSource source, Launch how);
    QCoro::Task<void> recordForJob(StartRequest request, std::function<void(Answer<QString>)> done);
    void stopSession(bool openLink);
    QCoro::Task<void> pickJob();
    QCoro::Task<void> stopJob(std::shared_ptr<Recorder> session, bool openLink);
    QCoro::Task<void> throwAwayJob(std::shared_ptr<Recorder> session, std::optional<CaptureSource> then,
                                   bool countdown);
    QCoro::Task<void> quitJob(std::shared_ptr<Recorder> session);
    QCoro::Task<void> retryJob(QString folder, Account account, RecordingStore store);
    // Keeps the latest progress of the upload of `folder` for the next progress push.
    void noteProgress(const QString& folder, const Uploader::Progress& progress);
    std::function<void(Uploader::Progress)> progressOf(const QString& folder);
    // Shows the uploads' progress in the window and the open menu.
    void pushProgress();
    void throwAway(const QString& title, const QString& message, const QString& button,
                   std::optional<CaptureSource> then);
    // Throws the running take away at once, then records `then` (as the person's restart, or a
    // program's, without the countdown).
    void throwAwayNow(std::optional<CaptureSource> then, bool countdown);
    void menuWillOpen();
    // Switches the camera bubble on or off; why it could not come on.
    Result<void> setCamera(bool on);
    void installShortcuts();
    void installHotkeys();
    // The window of ours the portal's dialogs belong to, as the portal names it; empty for none.
    QString parentWindow() const;
    void setUpAccount();
    std::optional<Account> loadAccount();
    QScreen* screenFor(const CaptureSource& source) const;
    void showMainWindow();
    void hideMainWindow();

    // The recording tools and the speaker notes (app_delegate_tools.cpp).
    void setUpTools();
    std::optional<quint32> toolsBegin(QScreen* on, bool canDraw, bool hasCamera);
    void toolsEnd();
    void toolsSetPen(bool on);
    void toolsSetElapsed(int seconds);
    void toolsSetPaused(bool paused);
    // The keys the bar's tips name for stopping and for the pen; empty for none.
    void toolsSetKeys(const QString& record, const QString& pen);
    void toggleNotes();

    // Fields in the order of ownership: the window and tray first, the recording last.
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_status;
    RecordingStore m_store;
    QPointer<SignIn> m_signIn;                            // a child of the controller, made by setUpAccount()
    std::unique_ptr<Hotkey> m_hotkey;                     // X11: the record shortcut's key grab
    std::unique_ptr<PortalShortcuts> m_shortcuts;         // Wayland: the portal's shortcuts, where offered
    std::unique_ptr<WaylandClipboard> m_waylandClipboard; // XWayland: the native clipboard, where offered
    std::optional<Account> m_account;
    std::shared_ptr<Recorder> m_recorder;
    bool m_starting = false;
    bool m_countingDown = false; // the countdown of a start shows
    QString m_lastLink;
    QSet<QString> m_uploading;                     // folders whose final upload or retry runs
    QHash<QString, QString> m_failures;            // folder → last upload error
    QSet<QString> m_refused;                       // folders the service refused; not retried by the timer
    QHash<QString, Uploader::Progress> m_progress; // folder in `m_uploading` → its latest progress
    std::unique_ptr<QTimer> m_progressTimer;       // running while progress waits to be shown
    QPointer<QAction> m_uploadingItem;             // the menu's "Uploading N…" line, while it shows
    QList<CaptureWindow> m_windows;
    QList<CaptureDisplay> m_displays; // main display first
    bool m_needsPermission = false;
    std::unique_ptr<CameraBubble> m_bubble;
    bool m_camera = false;
    QPointer<RecordingTools> m_tools; // children of the controller, made by setUpTools()
    QPointer<SpeakerNotes> m_notes;
    std::optional<CaptureSource> m_source;
    std::optional<QString> m_flash;
    std::unique_ptr<QTimer> m_retryTimer;
    std::unique_ptr<Notifier> m_notifier;
    QString m_statusTitle;
    QString m_statusIconName;
    quint64 m_flashSerial = 0;
    bool m_quitting = false;
    bool m_launched = false;
};

} // namespace tamsel
