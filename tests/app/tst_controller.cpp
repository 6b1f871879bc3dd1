// The application controller on a real desktop (Xvfb, openbox, a tray host, a notification
// service on the test's session bus, PulseAudio and tamsel-server on loopback): the window model,
// the main window, the tray menu in each state, the tray title and flashes, the single instance,
// and recordings started, paused, stopped and thrown away as a person would.

#include "app_test.h"

#include "app_delegate.h"
#include "camera_bubble.h"
#include "floating_panel.h"
#include "main_window.h"
#include "notification_recorder.h"
#include "pulse_server.h"
#include "service_process.h"
#include "single_instance.h"
#include "window_model.h"

#include "engine/recorder.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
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
    QString screenshot; // saved before answering, when set

    explicit Answerer(QString choose)
        : button(std::move(choose)) {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            for (QAbstractButton* b : box->buttons())
                if (b->text() == button) {
                    titles << box->text();
                    if (!screenshot.isEmpty()) {
                        QTest::qWait(300);
                        test::saveScreenshot(test::grabScreen(QRect(0, 0, 1280, 720)), screenshot);
                        screenshot.clear();
                    }
                    QTest::mouseClick(b, Qt::LeftButton);
                    return;
                }
        });
        timer.start();
    }
};

} // namespace

class TestController : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    test::NotificationRecorder m_notifications;
    std::unique_ptr<AppDelegate> m_app;

    void useAccount(bool signedIn) {
        m_app->setAccount(signedIn ? std::optional<Account>(Account{QUrl("https://tamsel.test"),
                                                                    "ts_" + QString(40, '0'), std::nullopt})
                                   : std::nullopt);
    }

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        QVERIFY(m_home.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + "/config"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path() + "/data"));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_home.path() + "/run"));
        QDir().mkpath(m_home.path() + "/run");
        QFile::setPermissions(m_home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qunsetenv("TAMSEL_SERVER");
        qunsetenv("TAMSEL_TOKEN");
        QVERIFY(m_notifications.start());
        m_app = std::make_unique<AppDelegate>();
    }

    void cleanupTestCase() { m_app.reset(); }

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
        useAccount(signedIn);
        m_app->setSources(displays, windows, needsPermission);
        m_app->launch();
        m_app->rebuild();
        const QStringList items = itemsOf(m_app->menu());
        QCOMPARE(items.mid(0, head.size()), head);
        if (head.size() > 4)
            QCOMPARE(items.size(), head.size());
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

    // An alert: the pen off, a modal box with the title and the sentence; a screenshot of it.
    void toggleSignedOutAlerts() {
        useAccount(false);
        Answerer answer("OK");
        answer.screenshot = "alert_sign_in_first";
        QSignalSpy alerts(m_app.get(), &AppDelegate::alerting);
        m_app->toggle();
        QCOMPARE(alerts.count(), 1);
        QCOMPARE(alerts.at(0).at(0).toString(), "Sign in first");
        QCOMPARE(alerts.at(0).at(1).toString(), "Open the Tamsel menu and sign in.");
        QCOMPARE(answer.titles, QStringList{"Sign in first"});
        QVERIFY(!m_app->starting());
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
            handed = other.handOver({"tamsel://connect#a=1&b=%20"});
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

TAMSEL_APP_TEST_MAIN(TestController, {QSize(1280, 720)}, true, true)

#include "tst_controller.moc"
