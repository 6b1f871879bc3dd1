// The application controller on a real desktop (Xvfb, openbox, a tray host, a notification
// service on the test's session bus, PulseAudio and tamsel-server on loopback): the window model,
// the main window, the tray menu in each state, the tray title and flashes, the single instance,
// and recordings started, paused, stopped and thrown away as a person would.

#include "app_test.h"

#include "camera/camera_bubble.h"
#include "controller/app_delegate.h"
#include "controller/window_model.h"
#include "home/main_window.h"
#include "look/brand.h"
#include "media/single_instance.h"
#include "notification_recorder.h"
#include "panels/alert_dialog.h"
#include "panels/floating_panel.h"
#include "pulse_server.h"
#include "service_process.h"
#include "tools/speaker_notes.h"
#include "user_profile.h"
#include "xvfb.h"

#include "capture/pulse/sound_capture.h"
#include "engine/recorder.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>

#include <thread>

using namespace tamsel;

namespace {

CaptureDisplay display(quint32 id, QRect frame, bool primary = false) {
    return {id, QStringLiteral("OUT-%1").arg(id), frame, primary};
}

CaptureWindow window(quint32 id, const QString& application, const QString& title) {
    return {id, QRect(0, 0, 400, 300), application, title, 0};
}

// The titles of `menu`'s items, "-" for a separator, with "[off]" after a disabled item and
// "[x]" after a checked one.
QStringList itemsOf(const QMenu* menu) {
    QStringList items;
    for (const QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            items << "-";
            continue;
        }
        QString text = action->text();
        if (!action->isEnabled())
            text += " [off]";
        if (action->isChecked())
            text += " [x]";
        items << text;
    }
    return items;
}

QMenu* submenu(const QMenu* menu, const QString& title) {
    for (const QAction* action : menu->actions())
        if (action->menu() && action->text() == title)
            return action->menu();
    return nullptr;
}

// Answers the next alert or question of the application by choosing `button` (a person's click
// on it) once it shows; records its title.
struct Answerer {
    QString button;
    QStringList titles;
    QTimer timer;
    QString screenshot;           // saved before answering, when set
    std::function<void()> before; // runs once before the first answer, when set
    QPointer<AlertDialog> last;   // answered already

    explicit Answerer(QString choose)
        : button(std::move(choose)) {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            AlertDialog* dialog = AlertDialog::shown().value(0);
            if (!dialog || !dialog->isExposed() || !dialog->buttons().contains(button) || dialog == last)
                return;
            last = dialog;
            titles << dialog->heading();
            if (before)
                std::exchange(before, nullptr)();
            if (!screenshot.isEmpty()) {
                QTest::qWait(300);
                test::saveScreenshot(test::grabScreen(QRect(0, 0, 1280, 720)), screenshot);
                screenshot.clear();
            }
            if (QQuickItem* b = test::findControl(dialog, button))
                test::clickAt(test::centreOnScreen(b));
        });
        timer.start();
    }
};

// The control `name` on one of our visible floating panels (the countdown's "Cancel", ...).
QQuickItem* panelControl(const QString& name) {
    for (QWindow* window : QGuiApplication::topLevelWindows())
        if (auto* panel = qobject_cast<FloatingPanel*>(window); panel && panel->isVisible())
            if (QQuickItem* control = test::findControl(panel, name))
                return control;
    return nullptr;
}

// Clicks the countdown's `name` ("Click to start now" or "Cancel") as a person would.
bool clickCountdown(const QString& name) {
    QQuickItem* control = nullptr;
    if (!QTest::qWaitFor([&] { return (control = panelControl(name)) && control->window()->isExposed(); },
                         20000))
        return false;
    return test::clickAt(test::centreOnScreen(control));
}

// Where the browser would have been asked to go.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// The clipboard as another program reads it.
QString clipboardByXclip() {
    QProcess xclip;
    xclip.start("xclip", {"-o", "-selection", "clipboard"});
    // The clipboard is served by this process's event loop, so wait without blocking it.
    if (!QTest::qWaitFor([&] { return xclip.state() == QProcess::NotRunning; }, 10000)) {
        xclip.kill();
        xclip.waitForFinished();
        return {};
    }
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

} // namespace

class TestController : public QObject {
    Q_OBJECT

    test::UserProfile m_profile;
    test::NotificationRecorder m_notifications;
    test::PulseServer m_pulse;
    test::ServiceProcess m_service;
    QString m_serviceMissing; // why the recording tests skip; empty when they run
    QString m_token;
    BrowserStandIn m_browser;
    std::unique_ptr<AppDelegate> m_app;
    // Answers an alert that no test expected (after 15 s), so that a failure shows instead of a
    // test that waits forever; the titles say what it was.
    QTimer m_watchdog;
    QStringList m_unexpected;
    QElapsedTimer m_boxShown;

    // Signs in to the test's service with real sources; false (the test skips) without one.
    bool readyToRecord() {
        if (!m_serviceMissing.isEmpty())
            return false;
        m_app->launch();
        m_app->setAccount(Account{m_service.origin(), m_token, std::nullopt});
        (void)QTest::qWaitFor([this] {
            m_app->reopen();
            return !m_app->displays().isEmpty();
        });
        return !m_app->displays().isEmpty();
    }

    // Waits until a recording runs, skipping the countdown with its own button.
    bool waitForRecording() {
        return clickCountdown("Click to start now") &&
               QTest::qWaitFor([this] { return bool(m_app->recorder()); }, 60000);
    }

    // Opens the tray menu with a click on the tray icon, as a person would; its screenshot when
    // `screenshot` is set; closes it again.
    bool openTrayMenu(const QString& screenshot) {
        const QRect icon = m_app->status()->geometry();
        if (icon.isEmpty() || !test::clickAt(icon.center()))
            return false;
        if (!QTest::qWaitFor([this] { return m_app->menu()->isVisible(); }, 10000))
            return false;
        QTest::qWait(300);
        if (!screenshot.isEmpty())
            test::saveScreenshot(test::grabScreen(QRect(0, 0, 1280, 720)), screenshot);
        test::pressKey("Escape");
        return QTest::qWaitFor([this] { return !m_app->menu()->isVisible(); }, 10000);
    }

    void useAccount(bool signedIn) {
        m_app->setAccount(signedIn ? std::optional<Account>(Account{QUrl("https://tamsel.test"),
                                                                    "ts_" + QString(40, '0'), std::nullopt})
                                   : std::nullopt);
    }

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        QVERIFY(m_profile.setUp());
        Brand::registerFonts(); // as the application does at start-up: the window's pictures
        QVERIFY(m_notifications.start());
        QDesktopServices::setUrlHandler("http", &m_browser, "open");
        QDesktopServices::setUrlHandler("https", &m_browser, "open");
        if (test::ServiceProcess::executable().isEmpty())
            m_serviceMissing = "tamsel-server was not built";
        else if (!m_pulse.start())
            m_serviceMissing = "pulseaudio is not available";
        else if (!m_service.start())
            m_serviceMissing = "tamsel-server did not start";
        if (m_serviceMissing.isEmpty()) {
            test::UserProfile::useRegions(m_service.origin());
            m_token = m_service.newToken();
        }
        m_app = std::make_unique<AppDelegate>();
        m_watchdog.setInterval(200);
        connect(&m_watchdog, &QTimer::timeout, this, [this] {
            AlertDialog* dialog = AlertDialog::shown().value(0);
            if (!dialog) {
                m_boxShown.invalidate();
                return;
            }
            if (!m_boxShown.isValid())
                m_boxShown.start();
            if (m_boxShown.elapsed() < 15000)
                return;
            m_unexpected << dialog->heading() + ": " + dialog->message();
            qWarning() << "unexpected alert:" << m_unexpected.last();
            dialog->close();
        });
        m_watchdog.start();
    }

    void init() { m_unexpected.clear(); }
    void cleanup() { QVERIFY2(m_unexpected.isEmpty(), qPrintable(m_unexpected.join("; "))); }

    void cleanupTestCase() {
        m_app.reset();
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    }

    // Each setter reports a change only for a new value; displays are announced on every write.
    void modelReportsOnlyChanges_data() {
        QTest::addColumn<std::function<void(WindowModel&)>>("write");
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<int>("changes");
        using W = std::function<void(WindowModel&)>;
        QTest::newRow("ready over ready") << W([](WindowModel& m) {
            m.setPhase({Phase::ready});
            m.setPhase({Phase::ready});
        }) << QByteArray(SIGNAL(phaseChanged()))
                                          << 1;
        QTest::newRow("recording then paused") << W([](WindowModel& m) {
            m.setPhase(Phase::recordingPaused(false));
            m.setPhase(Phase::recordingPaused(false));
            m.setPhase(Phase::recordingPaused(true));
        }) << QByteArray(SIGNAL(phaseChanged()))
                                               << 2;
        QTest::newRow("same windows") << W([](WindowModel& m) {
            m.setWindows({window(1, "Editor", "a")});
            m.setWindows({window(1, "Editor", "a")});
            m.setWindows({window(1, "Editor", "b")});
        }) << QByteArray(SIGNAL(windowsChanged()))
                                      << 2;
        QTest::newRow("same displays, every time") << W([](WindowModel& m) {
            m.setDisplays({{1, 1280, 720}});
            m.setDisplays({{1, 1280, 720}});
        }) << QByteArray(SIGNAL(displaysChanged())) << 2;
        QTest::newRow("texts by content") << W([](WindowModel& m) {
            m.setNote(QString("Link ") + "copied");
            m.setNote(QString("Link copied"));
            m.setNote(std::nullopt);
        }) << QByteArray(SIGNAL(noteChanged()))
                                          << 2;
        QTest::newRow("transfer by value") << W([](WindowModel& m) {
            m.setTransfer(Transfer{0, 3, 0, 12'000'000});
            m.setTransfer(Transfer{0, 3, 0, 12'000'000});
            m.setTransfer(Transfer{0, 3, 16'384, 12'000'000});
            m.setTransfer(std::nullopt);
            m.setTransfer(std::nullopt);
        }) << QByteArray(SIGNAL(transferChanged()))
                                           << 3;
        QTest::newRow("elapsed") << W([](WindowModel& m) {
            m.setElapsed(0);
            m.setElapsed(5);
            m.setElapsed(5);
        }) << QByteArray(SIGNAL(elapsedChanged()))
                                 << 1;
    }

    void modelReportsOnlyChanges() {
        QFETCH(std::function<void(WindowModel&)>, write);
        QFETCH(QByteArray, signal);
        QFETCH(int, changes);
        WindowModel model;
        QSignalSpy spy(&model, signal.constData());
        write(model);
        QCOMPARE(spy.count(), changes);
    }

    // The uploads' progress as the window and the menu word it.
    void transferText_data() {
        QTest::addColumn<Transfer>("transfer");
        QTest::addColumn<QString>("text");
        QTest::newRow("mid-way") << Transfer{3, 7, 12'400'000, 30'100'000}
                                 << "3 of 7 parts · 12.4 MB of 30.1 MB";
        QTest::newRow("one short part") << Transfer{0, 1, 0, 300'000} << "0 of 1 part · 0 bytes of 300.0 kB";
        QTest::newRow("an hour's movie")
            << Transfer{412, 1'204, 2'160'000'000, 6'312'000'000} << "412 of 1,204 parts · 2.2 GB of 6.3 GB";
        QTest::newRow("the last part on its way") << Transfer{1, 2, 5'242'880, 5'800'000, 1}
                                                  << "1 of 2 parts · 5.2 MB of 5.8 MB · sending part 2 of 2";
        QTest::newRow("two parts on their way")
            << Transfer{0, 4, 0, 20'000'000, 2} << "0 of 4 parts · 0 bytes of 20.0 MB · sending 2 parts";
    }

    void transferText() {
        QFETCH(Transfer, transfer);
        QFETCH(QString, text);
        const QLocale before;
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        const QString made = transfer.text();
        QLocale::setDefault(before);
        QCOMPARE(made, text);
    }

    void elapsedTitle_data() {
        QTest::addColumn<double>("elapsed");
        QTest::addColumn<QString>("title");
        QTest::newRow("start") << 0.0 << " 0:00";
        QTest::newRow("59.9 s") << 59.9 << " 0:59";
        QTest::newRow("61.5 s") << 61.5 << " 1:01";
        QTest::newRow("an hour, not folded") << 3600.0 << " 60:00";
    }

    void elapsedTitle() {
        QFETCH(double, elapsed);
        QFETCH(QString, title);
        QCOMPARE(AppDelegate::elapsedTitle(elapsed), title);
    }

    void accountLine_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("line");
        QTest::newRow("global") << Region(Region::global).origin().toString() << "Tamsel · Global";
        QTest::newRow("EU") << Region(Region::eu).origin().toString() << "Tamsel · European Union";
        QTest::newRow("another server") << "https://recordings.example.org"
                                        << "Tamsel · recordings.example.org";
        QTest::newRow("no host") << "file:///tmp"
                                 << "Tamsel · ";
    }

    void accountLine() {
        QFETCH(QString, server);
        QFETCH(QString, line);
        QCOMPARE(AppDelegate::accountLine(Account{QUrl(server), {}, {}}), line);
    }

    // A stored preference of another kind reads as its default.
    void preferencesOfTheWrongKind_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("read");
        QTest::newRow("missing") << QVariant() << true;
        QTest::newRow("false") << QVariant(false) << false;
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("a number") << QVariant(0) << true;
        QTest::newRow("a word") << QVariant("no") << true;
    }

    void preferencesOfTheWrongKind() {
        QFETCH(QVariant, stored);
        QFETCH(bool, read);
        {
            QSettings settings("Tamsel", "Tamsel");
            if (stored.isValid())
                settings.setValue("microphone", stored);
            else
                settings.remove("microphone");
        }
        QCOMPARE(AppDelegate::microphonePreference(), read);
        QSettings("Tamsel", "Tamsel").remove("microphone");
    }

    // The tray menu holds exactly the entries of the state it opens in.
    void menuOfEachState_data() {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QList<CaptureDisplay>>("displays");
        QTest::addColumn<QList<CaptureWindow>>("windows");
        QTest::addColumn<bool>("needsPermission");
        QTest::addColumn<QStringList>("head");

        const QList<CaptureDisplay> one{display(1, {0, 0, 1280, 720}, true)};
        const QList<CaptureDisplay> three{display(1, {0, 0, 1280, 720}, true),
                                          display(2, {1280, 0, 1280, 720}), display(3, {2560, 0, 1280, 720})};
        const QList<CaptureWindow> windows{window(7, "Editor", "notes.txt")};
        // Signed in first, then signed out: nothing of that account stays.
        QTest::newRow("signed out") << false << one << windows << false
                                    << QStringList{"Sign in to record [off]", "Sign in…", "-", "Quit Tamsel"};
        QTest::newRow("one display") << true << one << windows << false
                                     << QStringList{"Record screen  Ctrl+Alt+Shift+R",
                                                    "Record a window",
                                                    "-",
                                                    "Camera bubble",
                                                    "Microphone [x]",
                                                    "Computer sound [x]",
                                                    "Bubble size",
                                                    "Bubble shape",
                                                    "Camera background",
                                                    "Camera and microphone",
                                                    "Speaker notes",
                                                    "-",
                                                    "Open my library",
                                                    "Tamsel · tamsel.test [off]",
                                                    "Sign out",
                                                    "Quit Tamsel"};
        QTest::newRow("three displays")
            << true << three << windows << false << QStringList{"Record screen…", "Record a window", "-"};
        QTest::newRow("no display, no window")
            << true << QList<CaptureDisplay>{} << QList<CaptureWindow>{} << false
            << QStringList{"Record screen  Ctrl+Alt+Shift+R [off]", "Record a window [off]", "-",
                           "Camera bubble"};
        QTest::newRow("screen not capturable")
            << true << QList<CaptureDisplay>{} << QList<CaptureWindow>{} << true
            << QStringList{"Tamsel can't capture this session's screen [off]",
                           "Reopen Tamsel",
                           "-",
                           "Camera bubble",
                           "Microphone [x]",
                           "Computer sound [x]",
                           "Bubble size",
                           "Bubble shape",
                           "Camera background",
                           "Camera and microphone",
                           "Speaker notes",
                           "-",
                           "Open my library",
                           "Tamsel · tamsel.test [off]",
                           "Sign out",
                           "Quit Tamsel"};
    }

    void menuOfEachState() {
        QFETCH(bool, signedIn);
        QFETCH(QList<CaptureDisplay>, displays);
        QFETCH(QList<CaptureWindow>, windows);
        QFETCH(bool, needsPermission);
        QFETCH(QStringList, head);
        useAccount(true);
        m_app->setSources(displays, windows, needsPermission);
        m_app->launch();
        m_app->rebuild();
        if (!signedIn)
            m_app->signOut(); // rebuilds the menu itself
        const QStringList items = itemsOf(m_app->menu());
        QCOMPARE(items.mid(0, head.size()), head);
        if (head.size() > 4 || !signedIn)
            QCOMPARE(items.size(), head.size());
        // The window list says which windows it leaves out.
        for (QAction* action : m_app->menu()->actions())
            if (action->text() == "Record a window")
                QCOMPARE(action->toolTip(), QString::fromUtf8(AppDelegate::windowRule));
        QVERIFY(m_app->menu()->toolTipsVisible());
    }

    // Window titles: the application's name, ": ", the title; cut to 59 characters and "…" past 60.
    void windowList_data() {
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("item");
        QTest::newRow("short") << "Editor"
                               << "notes.txt"
                               << "Editor: notes.txt";
        QTest::newRow("60 characters") << "Editor" << QString(52, 'x') << "Editor: " + QString(52, 'x');
        QTest::newRow("61 characters") << "Editor" << QString(53, 'x') << "Editor: " + QString(51, 'x') + "…";
        QTest::newRow("no application") << ""
                                        << "untitled"
                                        << "App: untitled";
        QTest::newRow("no title") << "Terminal"
                                  << ""
                                  << "Terminal: ";
    }

    void windowList() {
        QFETCH(QString, application);
        QFETCH(QString, title);
        QFETCH(QString, item);
        useAccount(true);
        m_app->setSources({display(1, {0, 0, 1280, 720}, true)}, {window(9, application, title)});
        std::unique_ptr<QMenu> list(m_app->windowList());
        QCOMPARE(itemsOf(list.get()), QStringList{item});
    }

    // "Camera and mic" where there is no camera (this machine) and no microphone (the test's sound
    // server has only its output's monitor): each heading says so instead of standing alone.
    void deviceListSaysNoneFound() {
        if (!CameraBubble::cameras().isEmpty())
            QSKIP("this machine has a camera");
        std::unique_ptr<QMenu> list(m_app->deviceList());
        const QStringList items = itemsOf(list.get());
        QCOMPARE(items.mid(0, 3), (QStringList{"Camera [off]", "None found [off]", "-"}));
        const qsizetype microphones = items.indexOf("Microphone [off]");
        QVERIFY2(microphones > 0, qPrintable(items.join(" | ")));
        if (SoundCapture::microphones().value_or(QList<SoundDevice>()).isEmpty())
            QCOMPARE(items.mid(microphones + 1), QStringList{"None found [off]"});
        else
            QCOMPARE(items.indexOf("None found [off]", microphones), -1);
    }

    // Sizes, shapes and backgrounds: one switch each, the bubble's own checked.
    void bubbleLists() {
        useAccount(true);
        m_app->setSources({display(1, {0, 0, 1280, 720}, true)}, {});
        m_app->launch();
        m_app->rebuild();
        QMenu* sizes = submenu(m_app->menu(), "Bubble size");
        QVERIFY(sizes);
        QCOMPARE(itemsOf(sizes), (QStringList{"Small", "Medium [x]", "Large"}));
        sizes->actions().at(2)->trigger();
        QCOMPARE(m_app->bubble().size(), CircleSize(CircleSize::large));
        QCOMPARE(m_app->mainWindow().model().circleSize(), "Large");
        QCOMPARE(QSettings("Tamsel", "Tamsel").value("circleSize").toString(), "large");
        m_app->setCircleSize(CircleSize::medium);

        m_app->rebuild();
        QMenu* backgrounds = submenu(m_app->menu(), "Camera background");
        QVERIFY(backgrounds);
        QCOMPARE(itemsOf(backgrounds), (QStringList{"No effect [x]", "Blur", "Night", "Sunrise", "Studio",
                                                    "Forest", "-", "Choose a picture…"}));
        QMenu* devices = submenu(m_app->menu(), "Camera and microphone");
        QVERIFY(devices);
        // No camera here; the sound server's microphones when one runs. Both headers always.
        const QStringList deviceItems = itemsOf(devices);
        QCOMPARE(deviceItems.value(0), "Camera [off]");
        QVERIFY(deviceItems.contains("Microphone [off]"));
    }

    // The window model follows the controller: the phase, the account, the switches, the note.
    void syncFillsTheModel() {
        useAccount(true);
        m_app->setSources({display(1, {0, 0, 1280, 720}, true), display(2, {1280, 0, 1024, 768})}, {});
        m_app->sync();
        WindowModel& model = m_app->mainWindow().model();
        QCOMPARE(model.phase(), Phase{Phase::ready});
        QCOMPARE(model.account(), "Tamsel · tamsel.test");
        QCOMPARE(model.displays(), (QList<Screen>{{1, 1280, 720}, {2, 1024, 768}}));
        m_app->setMicrophone(false);
        QCOMPARE(model.microphone(), false);
        m_app->setMicrophone(true);
        useAccount(false);
        m_app->sync();
        QCOMPARE(model.phase(), Phase{Phase::signedOut});
        QCOMPARE(model.account(), "Tamsel · tamsel.test"); // kept while signed out
    }

    // The main window: 760 × 500, not resizable, refreshed every second while shown; closing it
    // hides it and stops the refresh; showing it again brings the same window back.
    void mainWindowShowsAndRests() {
        useAccount(true);
        m_app->setSources({display(1, {0, 0, 1280, 720}, true)}, {});
        MainWindow& main = m_app->mainWindow();
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(main.window()));
        QCOMPARE(main.window()->size(), QSize(760, 500));
        QCOMPARE(main.window()->minimumSize(), main.window()->maximumSize());
        QVERIFY(main.model().visible());
        QVERIFY(main.refreshing());
        QVERIFY(test::findControl(main.window(), "Record screen"));
        QTest::qWait(500);
        const QRect frame(main.window()->position(), main.window()->size());
        test::saveScreenshot(test::grabScreen(frame), "main_window_placeholder");

        QQuickWindow* before = main.window();
        main.window()->close();
        QTRY_VERIFY(!main.window()->isVisible());
        QVERIFY(!main.model().visible());
        QVERIFY(!main.refreshing());
        m_app->reopen();
        QTRY_VERIFY(main.window()->isVisible());
        QCOMPARE(main.window(), before);
        QVERIFY(main.refreshing());
    }

    // A flash shows 4 seconds in the tray's title and as a notification; a second one within
    // those 4 seconds keeps its own full 4 seconds.
    void flashes() {
        m_notifications.clear();
        m_app->announce("Link copied");
        QCOMPARE(m_app->statusTitle(), " Link copied");
        QCOMPARE(m_app->mainWindow().model().note(), std::optional<QString>("Link copied"));
        QTest::qWait(2500);
        QElapsedTimer second;
        second.start();
        m_app->announce("Uploaded");
        QTRY_VERIFY_WITH_TIMEOUT(!m_app->flash(), 8000);
        QVERIFY2(second.elapsed() >= 3900, qPrintable(QString::number(second.elapsed())));
        QCOMPARE(m_app->statusTitle(), "");
        QTRY_COMPARE(m_notifications.summaries(), (QStringList{"Link copied", "Uploaded"}));
        QCOMPARE(m_notifications.received().value(0).application, "Tamsel");
    }

    // An alert: the pen off, a modal box with the title and the sentence; a screenshot of it. The
    // hot key pressed again while it shows raises it: one alert of a kind at a time.
    void toggleSignedOutAlerts() {
        useAccount(false);
        Answerer answer("OK");
        answer.screenshot = "alert_sign_in_first_" + test::desktopName();
        int shownAtOnce = 0;
        answer.before = [&] {
            m_app->toggle();
            m_app->toggle();
            QTest::qWait(200);
            shownAtOnce = int(AlertDialog::shown().size());
        };
        QSignalSpy alerts(m_app.get(), &AppDelegate::alerting);
        m_app->toggle();
        QCOMPARE(shownAtOnce, 1);
        QCOMPARE(alerts.count(), 1);
        QCOMPARE(alerts.at(0).at(0).toString(), "Sign in first");
        QCOMPARE(alerts.at(0).at(1).toString(), "Open the Tamsel menu and sign in.");
        QCOMPARE(answer.titles, QStringList{"Sign in first"});
        QVERIFY(!m_app->starting());
    }

    // The tray menu as a person opens it: a click on the tray icon.
    void trayMenuIdle() {
        useAccount(true);
        m_app->launch();
        QTRY_VERIFY(m_app->status()->isVisible());
        QCOMPARE(m_app->statusIcon(), "record");
        QVERIFY(openTrayMenu("tray_menu_idle"));
    }

    // The whole road from the hot key: the countdown, the recording with its menu, title and
    // pause, then the hot key again: the link on the clipboard before the upload ends, "Link
    // copied", "Uploaded", the link in the browser and the recording finished on the service.
    void recordsFromTheHotKeyAndStops() {
        if (!readyToRecord())
            QSKIP(qPrintable(m_serviceMissing));
        m_notifications.clear();
        m_browser.opened.clear();
        QSignalSpy started(m_app.get(), &AppDelegate::recordingStarted);
        QVERIFY(test::pressKey("ctrl+alt+shift+r"));
        QTRY_VERIFY_WITH_TIMEOUT(m_app->starting(), 20000);
        QVERIFY(!m_app->mainWindow().model().visible());
        QVERIFY(!m_app->mainWindow().window()->isVisible());
        QVERIFY(!m_app->mainWindow().refreshing());
        QVERIFY(waitForRecording());
        QCOMPARE(started.count(), 1);
        QVERIFY(!m_app->starting());
        QCOMPARE(m_app->statusIcon(), "stop");
        QCOMPARE(m_app->mainWindow().model().phase(), Phase::recordingPaused(false));

        m_app->rebuild();
        QCOMPARE(itemsOf(m_app->menu()),
                 (QStringList{"Stop and copy link  Ctrl+Alt+Shift+R", "Pause", "Discard…"}));
        m_app->togglePause();
        QCOMPARE(m_app->statusIcon(), "pause");
        QCOMPARE(m_app->mainWindow().model().phase(), Phase::recordingPaused(true));
        m_app->rebuild();
        QCOMPARE(itemsOf(m_app->menu()),
                 (QStringList{"Stop and copy link  Ctrl+Alt+Shift+R", "Resume", "Discard…"}));
        m_app->togglePause();
        QTRY_VERIFY_WITH_TIMEOUT(m_app->recorder() && m_app->recorder()->elapsed() >= 2, 20000);
        QTRY_COMPARE(m_app->statusTitle(), AppDelegate::elapsedTitle(m_app->recorder()->elapsed()));
        QVERIFY(openTrayMenu("tray_menu_recording"));

        // The completion is refused three times, so the upload is still under way while the link
        // is read and the window is opened.
        QVERIFY(m_service.fault(QJsonObject{
            {"method", "POST"}, {"path", "/api/recordings/*/complete"}, {"status", 503}, {"times", 3}}));
        const QString link = m_app->recorder()->url();
        const QString folder = m_app->recorder()->folder();
        QSignalSpy ended(m_app.get(), &AppDelegate::uploadEnded);
        QVERIFY(test::pressKey("ctrl+alt+shift+r"));
        QTRY_VERIFY(!m_app->recorder());
        QCOMPARE(QGuiApplication::clipboard()->text(), link);
        QCOMPARE(clipboardByXclip(), link);
        QVERIFY(m_app->uploading().contains(folder));
        QCOMPARE(ended.count(), 0);
        QCOMPARE(m_app->flash(), std::optional<QString>("Link copied"));

        // Opened again meanwhile, the window says how far the upload is: every part sent, the
        // completion still to come.
        m_app->reopen();
        QQuickWindow* window = m_app->mainWindow().window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QRegularExpression allSent(
            QStringLiteral("^Uploading 1… · (\\d+) of \\1 parts? · (\\S+ \\S+) of \\2( · Link copied)?$"));
        QString line;
        QTRY_VERIFY2_WITH_TIMEOUT(
            allSent.match(line = test::accessibleNameStarting(window->contentItem(), "Uploading")).hasMatch(),
            qPrintable(line), 20000);
        QTest::qWait(200);
        test::saveScreenshot(test::grabScreen(QRect(window->position(), window->size())),
                             "home_uploading_after_stop");
        QVERIFY(openTrayMenu("tray_menu_uploading"));

        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 60000);
        QCOMPARE(test::accessibleNameStarting(window->contentItem(), "Uploading"), QString());
        QCOMPARE(ended.at(0).at(1).toBool(), true);
        QVERIFY(!m_app->uploading().contains(folder));
        QCOMPARE(m_app->flash(), std::optional<QString>("Uploaded"));
        QCOMPARE(m_browser.opened, QList<QUrl>{QUrl(link)});
        QCOMPARE(m_service.recording(link.section('/', -1), m_token).json()["state"].toString(), "finished");
        QVERIFY(m_app->store().pending().isEmpty());
        QTRY_COMPARE(m_notifications.summaries(), (QStringList{"Starting…", "Link copied", "Uploaded"}));
    }

    // The hot key during the countdown finds no recording, and its start is ignored.
    void hotKeyDuringCountdownIsIgnored() {
        if (!readyToRecord())
            QSKIP(qPrintable(m_serviceMissing));
        QSignalSpy started(m_app.get(), &AppDelegate::recordingStarted);
        m_app->toggle();
        QTRY_VERIFY_WITH_TIMEOUT(panelControl("Click to start now"), 20000);
        QVERIFY(test::pressKey("ctrl+alt+shift+r"));
        QTest::qWait(500);
        QVERIFY(m_app->starting());
        QVERIFY(waitForRecording());
        QTest::qWait(500);
        QCOMPARE(started.count(), 1);

        // Thrown away: nothing to upload, nothing left.
        Answerer answer("Discard");
        const QString folder = m_app->recorder()->folder();
        m_app->discard();
        QCOMPARE(answer.titles, QStringList{"Discard this recording?"});
        QVERIFY(!m_app->recorder());
        QTRY_VERIFY(!QFileInfo::exists(folder));
        QVERIFY(!m_app->uploading().contains(folder));
    }

    // Start over, confirmed after the recording stopped by itself meanwhile: nothing is thrown
    // away and nothing starts; the stopped recording uploads.
    void startOverAfterTheRecordingStopped() {
        if (!readyToRecord())
            QSKIP(qPrintable(m_serviceMissing));
        m_app->record(m_app->displays().first());
        QVERIFY(waitForRecording());
        const QString link = m_app->recorder()->url();
        QSignalSpy ended(m_app.get(), &AppDelegate::uploadEnded);
        QSignalSpy started(m_app.get(), &AppDelegate::recordingStarted);

        // While the question is open, the recording reaches its end and stops.
        bool stoppedMeanwhile = false;
        QTimer::singleShot(300, [&] {
            m_app->stop();
            stoppedMeanwhile = true;
        });
        Answerer answer("Start over");
        QTest::qWait(0);
        answer.timer.stop();
        QTimer::singleShot(800, [&answer] { answer.timer.start(); });
        m_app->restart();
        QVERIFY(stoppedMeanwhile);
        QCOMPARE(answer.titles, QStringList{"Start over?"});
        QVERIFY(!m_app->starting());
        QVERIFY(!m_app->recorder());
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 60000);
        QCOMPARE(ended.at(0).at(1).toBool(), true);
        QCOMPARE(m_service.recording(link.section('/', -1), m_token).json()["state"].toString(), "finished");
        QCOMPARE(started.count(), 0);
    }

    // Cancelling the countdown brings the main window back with a fresh refresh; a window
    // recording switches the camera bubble off first.
    void cancelledCountdownAndTheCamera() {
        if (!readyToRecord())
            QSKIP(qPrintable(m_serviceMissing));
        // A camera stand-in: this machine has none.
        struct Frames : CameraFrameSource {
            Result<void> start() override { return {}; }
            bool use(const QString&) override { return true; }
        };
        m_app->bubble().setSourceFactory(
            [](const std::optional<QString>&) { return std::make_unique<Frames>(); });
        m_app->toggleCamera();
        QVERIFY(m_app->camera());
        QVERIFY(m_app->bubble().isShown());

        test::XClient other;
        test::WindowOptions options;
        options.title = "Quarterly figures";
        options.wmClass = QByteArray("figures\0Figures\0", 16);
        const quint32 id = other.createWindow(QRect(100, 100, 500, 400), 0x336699, options);
        other.sync();
        std::optional<CaptureWindow> target;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     QTest::qWait(200);
                                     m_app->reopen();
                                     for (const CaptureWindow& w : m_app->windows())
                                         if (w.windowID == id)
                                             target = w;
                                     return target.has_value();
                                 }()),
                                 20000);

        m_app->record(*target);
        QVERIFY(!m_app->camera());
        QVERIFY(!m_app->bubble().isShown());
        QVERIFY(!m_app->mainWindow().model().camera());
        QVERIFY(m_app->starting());
        QVERIFY(!m_app->mainWindow().refreshing());
        QVERIFY(clickCountdown("Cancel"));
        QTRY_VERIFY(!m_app->starting());
        QVERIFY(!m_app->recorder());
        QTRY_VERIFY(m_app->mainWindow().window()->isVisible());
        QVERIFY(m_app->mainWindow().model().visible());
        QVERIFY(m_app->mainWindow().refreshing());
        other.destroy(id);
    }

    // A camera that fails once shown: a switch to a busy one keeps the camera before (and the
    // choice goes back to it); one that stops, or never starts, takes the bubble away and says why.
    void cameraFailures() {
        struct Failing : CameraFrameSource {
            Result<void> start() override { return {}; }
            bool use(const QString&) override {
                QTimer::singleShot(0,
                                   [this] { onSwitchFailed("That camera is in use by another program."); });
                return true;
            }
        };
        Failing* source = nullptr;
        m_app->bubble().setSourceFactory([&source](const std::optional<QString>&) {
            auto made = std::make_unique<Failing>();
            source = made.get();
            return made;
        });
        m_app->bubble().setCameraID(std::nullopt);
        QSignalSpy alerts(m_app.get(), &AppDelegate::alerting);
        Answerer answer("OK");
        for (const bool wasRunning : {true, false}) {
            alerts.clear();
            m_app->toggleCamera();
            QVERIFY(m_app->camera() && m_app->bubble().isShown());
            m_app->bubble().use("/dev/video7");
            QTRY_COMPARE(alerts.count(), 1);
            QCOMPARE(alerts.at(0), (QVariantList{"Couldn't turn on the camera",
                                                 "That camera is in use by another program."}));
            QVERIFY(m_app->camera() && m_app->bubble().isShown());
            QCOMPARE(m_app->bubble().cameraID(), std::nullopt);

            source->onFailure("The camera was unplugged.", wasRunning);
            QTRY_COMPARE(alerts.count(), 2);
            QCOMPARE(alerts.at(1),
                     (QVariantList{wasRunning ? "The camera stopped" : "Couldn't turn on the camera",
                                   "The camera was unplugged."}));
            QVERIFY(!m_app->camera());
            QVERIFY(!m_app->bubble().isShown());
            QVERIFY(!m_app->mainWindow().model().camera());
        }
    }

    // On Wayland the capture cannot leave our windows out: a display recording with the notes
    // shown says so before its countdown; without the notes, or on X11, nothing is said.
    void waylandWarnsOfTheNotes_data() {
        QTest::addColumn<QByteArray>("backend");
        QTest::addColumn<bool>("notes");
        QTest::addColumn<bool>("warned");
        QTest::newRow("Wayland, notes shown") << QByteArray("portal") << true << true;
        QTest::newRow("Wayland, notes hidden") << QByteArray("portal") << false << false;
        QTest::newRow("X11, notes shown") << QByteArray("x11") << true << false;
    }
    void waylandWarnsOfTheNotes() {
        QFETCH(QByteArray, backend);
        QFETCH(bool, notes);
        QFETCH(bool, warned);
        if (!readyToRecord())
            QSKIP(qPrintable(m_serviceMissing));
        const auto shown = [this] { return m_app->speakerNotes() && m_app->speakerNotes()->isShown(); };
        if (shown() != notes)
            m_app->toggleSpeakerNotes();
        QCOMPARE(shown(), notes);
        m_notifications.clear();
        qputenv("TAMSEL_CAPTURE_BACKEND", backend);
        m_app->record(m_app->displays().first());
        const bool counting = QTest::qWaitFor([] { return panelControl("Cancel") != nullptr; }, 20000);
        qputenv("TAMSEL_CAPTURE_BACKEND", "x11");
        QVERIFY(counting);
        if (warned)
            QTRY_COMPARE(m_notifications.summaries(), QStringList{AppDelegate::waylandNotesWarning});
        QVERIFY(clickCountdown("Cancel"));
        QTRY_VERIFY(!m_app->starting());
        QVERIFY(!m_app->recorder());
        if (!warned)
            QCOMPARE(m_notifications.summaries(), QStringList());
        if (shown())
            m_app->toggleSpeakerNotes();
    }

    // Left off screen (a monitor unplugged since it was placed), the main window comes back whole on
    // a screen when it shows.
    void theMainWindowShowsOnAScreen() {
        QQuickWindow* main = m_app->mainWindow().window();
        m_app->mainWindow().rest();
        main->hide();
        // The window manager lets go of the window first (it removes WM_STATE): a window mapped
        // again before that is lost to openbox, which is still taking the old one down, and a
        // person never hides and shows within those milliseconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QProcess xprop;
                xprop.start("xprop", {"-id", QString::number(main->winId()), "WM_STATE"});
                return xprop.waitForFinished() && xprop.readAllStandardOutput().contains("not found");
            }(),
            10000);
        main->setPosition(-60, 40);
        m_app->mainWindow().show();
        QTRY_VERIFY_WITH_TIMEOUT(main->isExposed(), 10000);
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QTRY_VERIFY2_WITH_TIMEOUT(screen.contains(main->frameGeometry()),
                                  qPrintable(QStringLiteral("at %1,%2").arg(main->x()).arg(main->y())),
                                  10000);
    }

    // Ctrl+M and Ctrl+W typed in the notes act on the main window, never on the notes (an iconified
    // tool window has no task bar entry to come back from).
    void theWindowKeysActOnTheMainWindow() {
        m_app->mainWindow().show();
        QQuickWindow* main = m_app->mainWindow().window();
        QTRY_VERIFY_WITH_TIMEOUT(main->isExposed(), 10000);
        if (!m_app->speakerNotes())
            m_app->launch(); // the notes come with the tools at launch
        SpeakerNotes* notes = m_app->speakerNotes();
        QVERIFY(notes);
        if (!notes->isShown())
            m_app->toggleSpeakerNotes();
        QTRY_VERIFY_WITH_TIMEOUT(notes->panel()->windowHandle()->isExposed(), 10000);
        QVERIFY(test::clickAt(notes->editor()->mapToGlobal(notes->editor()->rect().center())));
        QTRY_VERIFY_WITH_TIMEOUT(notes->editor()->hasFocus(), 10000);
        QVERIFY(test::pressKey("ctrl+m"));
        QTRY_COMPARE_WITH_TIMEOUT(main->visibility(), QWindow::Minimized, 10000);
        QVERIFY(notes->isShown());
        QVERIFY(test::pressKey("ctrl+w"));
        QTRY_VERIFY_WITH_TIMEOUT(!main->isVisible(), 10000);
        QVERIFY(notes->isShown());
        QVERIFY(notes->panel()->windowHandle()->visibility() != QWindow::Minimized);
        m_app->toggleSpeakerNotes();
    }

    // A second launch hands its arguments to the running one, which alone listens, owner-only.
    void singleInstance() {
        SingleInstance first;
        QVERIFY(first.claim());
        QVERIFY(first.listen());
        QCOMPARE(QFileInfo(first.socketPath()).permissions() &
                     (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
                 QFile::Permissions());
        QSignalSpy received(&first, &SingleInstance::received);

        bool handed = false;
        bool claimed = true;
        std::thread second([&] {
            SingleInstance other;
            claimed = other.claim();
            handed = other.handOver({"tamsel://connect#a=1&b=%20"}) == SingleInstance::HandOver::taken;
        });
        QTRY_COMPARE(received.count(), 1);
        second.join();
        QVERIFY(!claimed);
        QVERIFY(handed);
        QCOMPARE(received.at(0).at(0).toStringList(), QStringList{"tamsel://connect#a=1&b=%20"});

        first.release();
        SingleInstance next;
        QVERIFY(next.claim());
    }
};

TAMSEL_APP_TEST_MAIN(TestController, .trayHost = true)

#include "tst_controller.moc"
