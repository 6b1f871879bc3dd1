// The main window's home view under Xvfb: each screen from the window model, the uploads block's
// lines, the elapsed time, and its buttons reaching the controller when clicked as a person would.

#include "account/sign_in.h"
#include "app_test.h"
#include "controller/app_delegate.h"
#include "home/main_window.h"
#include "look/brand.h"

#include <QSettings>
#include <QTemporaryDir>

using namespace tamsel;

namespace {

// What one test row wants the window model to hold. Only the phase has to be given; the defaults
// describe a quiet window with nothing uploading and one window to record. Rows fill it by
// position or change single fields of a copy, so a new field belongs at the end.
struct ModelState {
    Phase phase;
    int elapsed = 0;
    bool starting = false;
    bool camera = false;
    int uploading = 0;
    int waiting = 0;
    std::optional<QString> failure = std::nullopt;
    std::optional<QString> note = std::nullopt;
    bool withWindows = true;
    std::optional<Transfer> transfer = std::nullopt;
    QString damaged;
};

// Writes each field whether or not the row changed it. The tests share one window, and a setter
// left out here would let a value from an earlier row show through in a later one.
void apply(WindowModel& model, const ModelState& s) {
    model.setPhase(s.phase);
    model.setElapsed(s.elapsed);
    model.setStarting(s.starting);
    model.setCamera(s.camera);
    model.setUploading(s.uploading);
    model.setWaiting(s.waiting);
    model.setFailure(s.failure);
    model.setNote(s.note);
    model.setTransfer(s.transfer);
    model.setDamaged(s.damaged);
    model.setAccount(QStringLiteral("Tamsel \u00b7 Global"));
    // One window is enough, since the tests care only whether the list is empty; its number and
    // title are arbitrary.
    CaptureWindow window;
    window.windowID = 42;
    window.title = QStringLiteral("Notes");
    model.setWindows(s.withWindows ? QList<CaptureWindow>{window} : QList<CaptureWindow>{});
}

// Searches depth first, starting with the root itself, and returns the first match or null. Hidden
// items are found as well, so callers have to check visibility themselves.
QQuickItem* itemNamed(QQuickItem* root, const QString& objectName) {
    if (root->objectName() == objectName)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = itemNamed(child, objectName))
            return found;
    return nullptr;
}

// The text of the visible item named `objectName`; empty when hidden or absent.
QString textOf(QQuickWindow* window, const char* objectName) {
    QQuickItem* item = itemNamed(window->contentItem(), QString::fromLatin1(objectName));
    // isVisible() is also false when a parent is hidden. The text is read as a property, so the
    // item may be of any type that has one.
    return item && item->isVisible() ? item->property("text").toString() : QString();
}

} // namespace

// Lets QVariant carry the struct, which addColumn and QFETCH need. It has to stand outside the
// anonymous namespace and before the first use in a test table.
Q_DECLARE_METATYPE(ModelState)

class TestHomeView : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    // Made in initTestCase, after the environment and fonts are set up, and shared by the tests
    // that follow.
    std::unique_ptr<MainWindow> m_window; // without a controller: the model alone decides

    // Takes the picture from the screen, not from the window's own buffer, so anything lying over
    // the window would show in it. position() leaves out the window manager's frame, and so does
    // the picture.
    QImage shot(QQuickWindow* window) {
        QTest::qWait(200); // let the X server show the last frame
        return test::grabScreen(QRect(window->position(), window->size()));
    }

private slots:
    void initTestCase() {
        // Nothing below runs without a desktop: a skip here skips the remaining tests as well, and
        // m_window stays null.
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        // Set before the window or the controller exists, so that whatever follows these paths
        // lands in the temporary directory and not among the user's own files.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + "/config"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path() + "/data"));
        Brand::registerFonts();
        // Expected texts such as "12.4 MB" have a decimal point, which another locale might write
        // as a comma.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); // the sizes' wording
        QVERIFY(test::xdotool({"mousemove", "--sync", "0", "0"})); // no hover look in the pictures
        m_window = std::make_unique<MainWindow>(nullptr);
        QVERIFY(m_window->view());
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window->window()));
    }
    // Destroys the window when the tests are over instead of leaving it to the destructor of the
    // test object.
    void cleanupTestCase() { m_window.reset(); }

    // Each phase shows its screen: the controls a person finds there, and those not there.
    void screens_data() {
        // The two lists hold names as test::findControl takes them: those that must be found and
        // those that must not. A row without a screenshot name takes no picture.
        QTest::addColumn<ModelState>("state");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("absent");
        QTest::addColumn<QString>("screenshot");

        // Shared by the rows whose screen ends in these two links.
        const QStringList footer{"My library", "Sign out"};
        QTest::newRow("signed out") << ModelState{Phase{Phase::signedOut}}
                                    << QStringList{"Tamsel eye", "Tamsel", "Sign in", "Sign in to Tamsel"}
                                    << QStringList{"My library", "Record screen"} << "home-signed-out";
        QTest::newRow("permission") << ModelState{Phase{Phase::needsPermission}}
                                    << QStringList{"One permission first", "Reopen Tamsel"} + footer
                                    << QStringList{"Open System Settings", "Record screen"}
                                    << "home-permission";
        QTest::newRow("new recording")
            << ModelState{Phase{Phase::ready}}
            << QStringList{"New recording",
                           "Record screen",
                           "Record a window  \u25be",
                           "Camera bubble",
                           "Microphone",
                           "Computer sound",
                           "Camera and mic \u25be",
                           "Speaker notes",
                           "Ctrl+Alt+Shift+R starts and stops from any app."} +
                   footer
            << QStringList{"Size: Medium \u25be", "Try again now"} << "home-new-recording";
        // The camera adds its three menus and a line about the bubble, which takes the place of
        // the shortcut hint.
        ModelState camera{Phase{Phase::ready}};
        camera.camera = true;
        QTest::newRow("camera on")
            << camera
            << QStringList{"Size: Medium \u25be", "Shape: Circle \u25be", "Background: No effect \u25be",
                           "Drag the bubble to move it; double-click to resize. Screen recordings only."}
            << QStringList{"Ctrl+Alt+Shift+R starts and stops from any app."} << "home-camera";
        // While a recording starts, the main button changes its label, so the old label must be
        // gone.
        ModelState starting{Phase{Phase::ready}};
        starting.starting = true;
        QTest::newRow("starting") << starting << QStringList{"Starting\u2026"} << QStringList{"Record screen"}
                                  << "";
        // Everything an upload can report at once: one under way, a note, two waiting and the
        // reason they wait. This state is copied for the crowded row further down.
        ModelState uploads{Phase{Phase::ready}};
        uploads.uploading = 1;
        uploads.note = QStringLiteral("Link copied");
        uploads.waiting = 2;
        uploads.failure = QStringLiteral("The service is busy. Try again in a minute.");
        QTest::newRow("uploads") << uploads << QStringList{"Try again now", "Show files"}
                                 << QStringList{"Ctrl+Alt+Shift+R starts and stops from any app."}
                                 << "home-uploads";
        ModelState damaged{Phase{Phase::ready}};
        damaged.damaged =
            QStringLiteral("A recording can't be uploaded: its record is damaged. Its movie is kept "
                           "in /home/ada/.local/share/Tamsel/Recordings/"
                           "6F1C2B9E-3D4A-4E5F-8A7B-9C0D1E2F3A4B.");
        // Nothing is waiting here, so there are files to show but nothing to try again.
        QTest::newRow("damaged") << damaged << QStringList{"Show files", damaged.damaged}
                                 << QStringList{"Try again now",
                                                "Ctrl+Alt+Shift+R starts and stops from any app."}
                                 << "home-damaged";
        // Keeps the upload texts and adds the damaged recording, to show that neither message
        // pushes the other out.
        ModelState crowded = uploads;
        crowded.damaged = damaged.damaged;
        QTest::newRow("uploads and damaged")
            << crowded << QStringList{"Try again now", "Show files", damaged.damaged} << QStringList{}
            << "home-uploads-damaged";
        ModelState inFlight{Phase{Phase::ready}};
        inFlight.uploading = 1;
        inFlight.note = QStringLiteral("Link copied");
        // Read as 3 of 7 parts and 12,400,000 of 30,100,000 bytes. Sizes count a million bytes to
        // the megabyte, which gives 12.4 MB of 30.1 MB.
        inFlight.transfer = Transfer{3, 7, 12'400'000, 30'100'000};
        QTest::newRow("upload in flight")
            << inFlight
            << QStringList{"Uploading 1\u2026 \u00b7 3 of 7 parts \u00b7 12.4 MB of 30.1 MB \u00b7 Link "
                           "copied"}
            << QStringList{"Try again now", "Ctrl+Alt+Shift+R starts and stops from any app."}
            << "home-upload-in-flight";
        ModelState recording{Phase::recordingPaused(false)};
        // 65 seconds are one minute and five, shown as 1:05 with the seconds padded to two digits.
        recording.elapsed = 65;
        recording.uploading = 1;
        QTest::newRow("recording") << recording
                                   << QStringList{"Recording", "1:05", "Stop and copy link", "Pause",
                                                  "Discard this recording\u2026"}
                                   << QStringList{"Resume", "Sign out"} << "home-recording";
        ModelState paused{Phase::recordingPaused(true)};
        // 3725 seconds are 62 × 60 + 5, shown as 62:05: the minutes run on past the hour.
        paused.elapsed = 3725;
        QTest::newRow("paused") << paused << QStringList{"Paused", "62:05", "Resume"}
                                << QStringList{"Pause", "Recording"} << "home-paused";
    }

    void screens() {
        QFETCH(ModelState, state);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, absent);
        QFETCH(QString, screenshot);
        apply(m_window->model(), state);
        QQuickWindow* window = m_window->window();
        // The view follows the model with a delay, so the expected controls are waited for. When
        // they are there the new screen is up, and the absent ones need just one look; checked
        // first, they might still be found on the previous row's screen.
        for (const QString& name : shown)
            QTRY_VERIFY2(test::findControl(window, name), qPrintable("missing: " + name));
        for (const QString& name : absent)
            QVERIFY2(!test::findControl(window, name), qPrintable("should not show: " + name));
        if (!screenshot.isEmpty())
            test::saveScreenshot(shot(window), screenshot);
    }

    // The uploads block's lines, and the hint in its place when there is nothing to tell.
    void uploadsLines_data() {
        QTest::addColumn<int>("uploading");
        QTest::addColumn<QString>("note");
        QTest::addColumn<int>("waiting");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("progress");
        QTest::addColumn<QString>("waitingLine");
        QTest::addColumn<bool>("hint");

        // The count goes into the progress line; the note follows it after a middle dot when both
        // are present, as in the third row.
        QTest::newRow("uploading alone") << 2 << "" << 0 << ""
                                         << "Uploading 2\u2026"
                                         << "" << false;
        QTest::newRow("note alone") << 0 << "Link copied" << 0 << ""
                                    << "Link copied"
                                    << "" << false;
        QTest::newRow("both") << 1 << "Uploaded" << 0 << ""
                              << "Uploading 1\u2026 \u00b7 Uploaded"
                              << "" << false;
        QTest::newRow("nothing") << 0 << "" << 0 << ""
                                 << ""
                                 << "" << true;
        // The line is built as count, full stop, space, failure. Without a failure the space stays
        // at the end, and the comparison is exact, so it is part of the expected text.
        QTest::newRow("waiting, no failure") << 0 << "" << 1 << ""
                                             << ""
                                             << "Waiting to upload: 1. " << false;
        QTest::newRow("waiting with failure") << 0 << "" << 3 << "Service unavailable"
                                              << ""
                                              << "Waiting to upload: 3. Service unavailable" << false;
    }

    void uploadsLines() {
        QFETCH(int, uploading);
        QFETCH(QString, note);
        QFETCH(int, waiting);
        QFETCH(QString, failure);
        QFETCH(QString, progress);
        QFETCH(QString, waitingLine);
        QFETCH(bool, hint);
        ModelState state{Phase{Phase::ready}};
        state.uploading = uploading;
        state.waiting = waiting;
        // The model's note and failure are optional. An empty column leaves them unset, so that
        // the model gets no value instead of an empty text.
        if (!note.isEmpty())
            state.note = note;
        if (!failure.isEmpty())
            state.failure = failure;
        apply(m_window->model(), state);
        QQuickWindow* window = m_window->window();
        // Only the first comparison waits; the other two rely on the view having caught up by
        // then.
        QTRY_COMPARE(textOf(window, "progress"), progress);
        QCOMPARE(textOf(window, "waitingLine"), waitingLine);
        // Tests whether the hint is there, not its wording.
        QCOMPARE(!textOf(window, "hint").isEmpty(), hint);
    }

    // The uploads block with the longest texts: it lies in the column below the links, at least 8
    // points from them and 10 above the footer, nothing drawn over anything; its texts take two
    // lines each where there is room, the failure first, and are cut short where there is not.
    void uploadsBlockFitsTheColumn_data() {
        QTest::addColumn<bool>("camera");
        QTest::addColumn<bool>("progress");
        QTest::addColumn<bool>("failure");
        QTest::addColumn<int>("progressLines");
        QTest::addColumn<int>("failureLines");
        // With the camera row on there is room for two lines of text, one for each message. With
        // it off there are three, and the extra one goes to the failure. A message that stands
        // alone gets two lines.
        QTest::newRow("both, camera row on") << true << true << true << 1 << 1;
        QTest::newRow("both, camera off") << false << true << true << 1 << 2;
        QTest::newRow("progress alone, camera row on") << true << true << false << 2 << 0;
        QTest::newRow("failure alone, camera off") << false << false << true << 0 << 2;
    }

    void uploadsBlockFitsTheColumn() {
        QFETCH(bool, camera);
        QFETCH(bool, progress);
        QFETCH(bool, failure);
        QFETCH(int, progressLines);
        QFETCH(int, failureLines);
        ModelState state{Phase{Phase::ready}};
        state.camera = camera;
        if (progress) {
            state.uploading = 2;
            state.note = QStringLiteral("Link copied");
            // Part counts up to four digits and sizes in billions of bytes make the progress text
            // too long for one line, so the row that shows it alone can expect two.
            state.transfer = Transfer{412, 1'204, 2'160'000'000, 6'312'000'000, 2};
        }
        if (failure) {
            state.waiting = 12;
            // Long enough to need more than the lines it can get, so that it has to be cut short.
            state.failure = QStringLiteral("The service didn't answer in time: the connection to "
                                           "global.tamsel.app was closed before the answer came. Try again "
                                           "in a minute, or check the network connection of this computer.");
        }
        apply(m_window->model(), state);
        QQuickWindow* window = m_window->window();
        QTRY_COMPARE(textOf(window, "waitingLine").isEmpty(), !failure);
        QTRY_COMPARE(textOf(window, "progress").isEmpty(), !progress);
        // The texts are in place by now, but positions and line counts may still change while the
        // layout settles.
        QTest::qWait(100);
        // Buttons and links are found by the name test::findControl knows; "progress" and
        // "waitingLine" are object names, which the second search picks up.
        const auto item = [window](const QString& name) {
            QQuickItem* found = test::findControl(window, name);
            return found ? found : itemNamed(window->contentItem(), name);
        };
        // Uses scene coordinates, so that items with different parents can be compared. A missing
        // or hidden item gives a null rectangle, which united() ignores, so it does not stretch a
        // union towards the origin.
        const auto box = [&item](const QString& name) {
            QQuickItem* found = item(name);
            return found && found->isVisible()
                       ? found->mapRectToScene(QRectF(0, 0, found->width(), found->height()))
                       : QRectF();
        };
        // A hidden line counts as 0, which is what the rows expect for a message that is not set.
        const auto lines = [&item](const char* name) {
            QQuickItem* found = item(QString::fromLatin1(name));
            return found && found->isVisible() ? found->property("lineCount").toInt() : 0;
        };
        // Taken before the checks, so there is a picture to look at when one of them fails. The
        // flags make the name differ from row to row, for example camera-progress-failure or
        // plain-failure.
        test::saveScreenshot(shot(window), QStringLiteral("home-uploads-longest-%1%2%3")
                                               .arg(camera ? "camera" : "plain", progress ? "-progress" : "",
                                                    failure ? "-failure" : ""));

        const QRectF links = box("Camera and mic \u25be").united(box("Speaker notes"));
        // The union of whatever parts are showing, so its top and bottom are the block's real
        // edges in any row.
        QRectF block;
        for (const char* name : {"progress", "waitingLine", "Try again now", "Show files"})
            block = block.united(box(QString::fromLatin1(name)));
        // The footer is reached as the grandparent of one of its links, so this depends on how
        // deeply the link is nested. Only its top edge is used, hence the height of 1.
        const QRectF footer =
            item("My library")
                ->parentItem()
                ->parentItem()
                ->mapRectToScene(QRectF(0, 0, item("My library")->parentItem()->parentItem()->width(), 1));
        QVERIFY2(links.bottom() + 8 <= block.top(),
                 qPrintable(QStringLiteral("links end at %1, the block starts at %2")
                                .arg(links.bottom())
                                .arg(block.top())));
        // The extra half point forgives fractional positions: a block ending at 500 passes with a
        // footer at 509.5, but not at 509.
        QVERIFY2(block.bottom() + 10 <= footer.top() + 0.5,
                 qPrintable(QStringLiteral("the block ends at %1, the footer at %2")
                                .arg(block.bottom())
                                .arg(footer.top())));
        const QRectF shownProgress = box("progress"), waiting = box("waitingLine"),
                     retry = box("Try again now");
        // With one message hidden its rectangle is null, so the order of the two is compared only
        // when both are shown.
        if (progress && failure)
            QVERIFY(shownProgress.bottom() <= waiting.top());
        if (failure)
            QVERIFY(waiting.bottom() <= retry.top());
        QCOMPARE(lines("progress"), progressLines);
        QCOMPARE(lines("waitingLine"), failureLines);
        // A line count alone would not reveal lines squeezed together. Three lines of text need at
        // least 3 × 17 = 51 points, and the buttons in the block only add to its height.
        QVERIFY(block.height() >= 17 * (progressLines + failureLines));
    }

    // An empty window list disables "Record a window"; a start under way disables both buttons.
    void recordButtonsEnabled() {
        ModelState state{Phase{Phase::ready}};
        state.withWindows = false;
        apply(m_window->model(), state);
        QQuickWindow* window = m_window->window();
        QTRY_VERIFY(test::findControl(window, "Record a window  \u25be"));
        QVERIFY(!test::findControl(window, "Record a window  \u25be")->isEnabled());
        QVERIFY(test::findControl(window, "Record screen")->isEnabled());
        // The window list is filled again, so the start under way is the only reason left for the
        // second button to be disabled.
        state.withWindows = true;
        state.starting = true;
        apply(m_window->model(), state);
        QTRY_VERIFY(test::findControl(window, "Starting\u2026"));
        QVERIFY(!test::findControl(window, "Starting\u2026")->isEnabled());
        QVERIFY(!test::findControl(window, "Record a window  \u25be")->isEnabled());
    }

    // With the controller: Return on the sign-in screen and clicks on the other screens reach it.
    void buttonsReachTheController() {
        // The shared window would otherwise compete for the focus and could lie over the
        // controller's window, where the clicks are aimed at screen positions.
        m_window->window()->hide();
        AppDelegate app;
        app.openUrls({}); // the sign-in driver, as launch makes it
        auto* signIn = app.findChild<SignIn*>();
        QVERIFY(signIn);
        QList<QUrl> opened;
        // Records the address instead of opening a browser, and returns true as if the page had
        // opened. The number of entries tells how often the sign-in button reached the controller.
        signIn->openPage = [&](const QUrl& url) {
            opened << url;
            return true;
        };
        app.setAccount(std::nullopt);
        app.mainWindow().show();
        QQuickWindow* window = app.mainWindow().window();
        // The key press below goes to whichever window is active, so being visible is not enough.
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTRY_VERIFY(test::findControl(window, "Sign in to Tamsel"));
        // Nothing has been clicked yet, so this shows that Return works on the sign-in screen from
        // the start. The click after it must add a second entry.
        QVERIFY(test::pressKey("Return"));
        QTRY_COMPARE(opened.size(), 1);
        QVERIFY(test::clickAt(test::centreOnScreen(test::findControl(window, "Sign in to Tamsel"))));
        QTRY_COMPARE(opened.size(), 2);

        // With an account set, the sources given and sync() called, the window leaves the sign-in
        // screen for the one with the microphone switch.
        app.setAccount(Account{QUrl("https://tamsel.test"), "ts_" + QString(40, '0'), std::nullopt});
        app.setSources({}, {}, false);
        app.sync();
        QTRY_VERIFY(test::findControl(window, "Microphone"));
        // Read first instead of assumed, so the test holds whichever way the preference starts
        // out.
        const bool microphone = AppDelegate::microphonePreference();
        QVERIFY(test::clickAt(test::centreOnScreen(test::findControl(window, "Microphone"))));
        QTRY_COMPARE(AppDelegate::microphonePreference(), !microphone);
        // The click has to change both the preference and the model the view reads; either could
        // lag behind, so both are waited for.
        QTRY_COMPARE(app.mainWindow().model().microphone(), !microphone);

        QVERIFY(test::clickAt(test::centreOnScreen(test::findControl(window, "Sign out"))));
        // Signing out must clear the account in the controller and also bring the sign-in screen
        // back.
        QTRY_COMPARE(app.account(), std::nullopt);
        QTRY_VERIFY(test::findControl(window, "Sign in to Tamsel"));
    }
};

TAMSEL_APP_TEST_MAIN(TestHomeView)

#include "tst_home_view.moc"
