// The speaker notes on a real X server, as a person meets them: the window shown, hidden and shown
// again where it was left, typing saved at once and back after a restart, styled text pasted as
// plain text, and the window never in a display recording, while a video playing under it still
// changes in the recording.

#include "app_test.h"
#include "recorded_frames.h"

#include "tools/speaker_notes.h"

#include <QClipboard>
#include <QFile>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <xcb/xcb.h>

#include <memory>

using namespace tamsel;

namespace {

constexpr QRgb wallpaper = 0x2E5E8C;

QString storedNotes() {
    return QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel")).value("speakerNotes").toString();
}

bool exposed(QWidget* window) {
    return QTest::qWaitFor([window] { return window->windowHandle() && window->windowHandle()->isExposed(); },
                           10000);
}

bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// _NET_WM_DESKTOP of the X window, as the window manager keeps it; 0xFFFFFFFE when it has none.
quint32 windowDesktop(WId window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    static const char name[] = "_NET_WM_DESKTOP";
    quint32 desktop = 0xFFFFFFFE;
    if (auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr)) {
        if (auto* reply = xcb_get_property_reply(
                c, xcb_get_property(c, 0, xcb_window_t(window), atom->atom, XCB_ATOM_CARDINAL, 0, 1),
                nullptr)) {
            if (xcb_get_property_value_length(reply) == 4)
                desktop = *static_cast<const quint32*>(xcb_get_property_value(reply));
            free(reply);
        }
        free(atom);
    }
    xcb_disconnect(c);
    return desktop;
}

// Whether the X window and every window above it up to the root are mapped: on the screen.
bool viewable(WId window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, xcb_window_t(window)), nullptr);
    const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    xcb_disconnect(c);
    return shown;
}

QString describe(QRgb c) {
    return QStringLiteral("#%1").arg(c & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

} // namespace

class TestSpeakerNotes : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    std::unique_ptr<test::XClient> desktop;

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        desktop = std::make_unique<test::XClient>();
        QVERIFY(desktop->connected());
        desktop->setStripedWallpaper(wallpaper, wallpaper, 64);
    }

    // Shown with the saved notes near the top-right corner; hidden; shown again as it was left.
    void toggleShowsAndHidesTheSameWindow() {
        QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel"))
            .setValue("speakerNotes", "Welcome\nSlide one");
        SpeakerNotes notes;
        QVERIFY(!notes.isShown() && !notes.panel());
        notes.toggle();
        QWidget* panel = notes.panel();
        QVERIFY(panel && notes.isShown());
        QVERIFY(exposed(panel));
        // The whole title fits in the window manager's title bar of a 340-point window.
        QCOMPARE(panel->windowTitle(), QStringLiteral("Speaker notes \u2014 not recorded"));
        QCOMPARE(notes.editor()->toPlainText(), QStringLiteral("Welcome\nSlide one"));
        QCOMPARE(notes.editor()->font().pixelSize(), 18);
        QCOMPARE(panel->size(), QSize(340, 260));
        QCOMPARE(panel->pos(), QPoint(1280 - 372, 32));
        QVERIFY(panel->windowFlags() & Qt::WindowStaysOnTopHint);
        QTest::qWait(100);
        test::saveScreenshot(test::grabScreen(panel->frameGeometry().adjusted(-20, -20, 20, 20)),
                             "speaker_notes_panel");

        notes.toggle();
        QVERIFY(!notes.isShown());
        panel->move(500, 300); // where the user leaves it
        notes.toggle();
        QCOMPARE(notes.panel(), panel);
        QVERIFY(notes.isShown());
        QTRY_COMPARE_WITH_TIMEOUT(panel->pos(), QPoint(500, 300), 5000);
    }

    // On every desktop each time it shows, not only the first: shown, hidden and shown again, it is
    // still there after a switch to desktop 2. Iconified by the window manager, the next toggle
    // shows it again rather than hiding it.
    void theNotesAreOnEveryDesktopEachTimeTheyShow_data() { test::desktopRows(); }

    void theNotesAreOnEveryDesktopEachTimeTheyShow() {
        QFETCH(bool, composited);
        QVERIFY(test::useDesktop(composited));
        SpeakerNotes notes;
        for (int shown = 1; shown <= 2; ++shown) {
            notes.toggle();
            QVERIFY(exposed(notes.panel()));
            QTRY_COMPARE_WITH_TIMEOUT(windowDesktop(notes.panel()->winId()), 0xFFFFFFFFu, 5000);
            if (shown == 1)
                notes.toggle();
        }
        QVERIFY(test::xdotool({"set_desktop", "1"}));
        QTest::qWait(300);
        QVERIFY2(viewable(notes.panel()->winId()), "the notes are not on desktop 2");
        test::saveScreenshot(test::grabScreen(QRect(0, 0, 1280, 720)),
                             "speaker_notes_desktop_2_" + test::desktopName());
        QVERIFY(test::xdotool({"set_desktop", "0"}));

        notes.panel()->showMinimized();
        QTRY_VERIFY_WITH_TIMEOUT(!viewable(notes.panel()->winId()), 5000);
        QVERIFY(!notes.isShown());
        notes.toggle();
        QVERIFY(notes.isShown());
        QTRY_VERIFY_WITH_TIMEOUT(viewable(notes.panel()->winId()), 5000);
    }

    // Typing is saved at every change, and comes back in the window of the next run.
    void typingIsKeptAcrossARestart() {
        QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel")).remove("speakerNotes");
        {
            SpeakerNotes notes;
            notes.toggle();
            QVERIFY(exposed(notes.panel()));
            QCOMPARE(notes.editor()->toPlainText(), QString());
            QVERIFY(test::clickAt(notes.editor()->mapToGlobal(notes.editor()->rect().center())));
            QTRY_VERIFY_WITH_TIMEOUT(notes.editor()->hasFocus(), 10000);
            QVERIFY(test::xdotool({"type", "--delay", "20", "Open with the demo"}));
            QTRY_COMPARE_WITH_TIMEOUT(storedNotes(), QStringLiteral("Open with the demo"), 10000);
            // On disk at once, not only in this process's memory.
            QFile file(home.filePath("config/Tamsel/Tamsel.conf"));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY(file.readAll().contains("Open with the demo"));
        }
        SpeakerNotes again; // the next run
        again.toggle();
        QCOMPARE(again.editor()->toPlainText(), QStringLiteral("Open with the demo"));
    }

    void styledTextIsPastedPlain() {
        QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel")).remove("speakerNotes");
        // xdotool's synchronous move waits for a motion: the pointer may still be where it clicks.
        QVERIFY(test::xdotool({"mousemove", "--sync", "10", "700"}));
        SpeakerNotes notes;
        notes.toggle();
        QVERIFY(exposed(notes.panel()));
        QVERIFY(test::clickAt(notes.editor()->mapToGlobal(notes.editor()->rect().center())));
        QTRY_VERIFY_WITH_TIMEOUT(notes.editor()->hasFocus(), 10000);
        auto* styled = new QMimeData;
        styled->setHtml("<h1 style=\"color:red\">Big <b>bold</b> title</h1>");
        styled->setText("Big bold title");
        QGuiApplication::clipboard()->setMimeData(styled);
        QVERIFY(test::pressKey("ctrl+v"));
        QTRY_COMPARE_WITH_TIMEOUT(storedNotes(), QStringLiteral("Big bold title"), 10000);
        QCOMPARE(notes.editor()->toPlainText(), QStringLiteral("Big bold title"));
    }

    // A display recording never shows the notes; a video under them keeps changing in the frames.
    void theNotesAreNeverRecorded() {
        QVERIFY(test::xdotool({"mousemove", "--sync", "10", "700"})); // the pointer out of the way
        SpeakerNotes notes;
        notes.toggle();
        QWidget* panel = notes.panel();
        QVERIFY(exposed(panel));
        const QRect area = panel->frameGeometry();
        // Another program's video, under the notes and larger than them.
        const QList<QRgb> colours = {0xC0392B, 0x27AE60, 0x8E44AD, 0xD35400};
        const quint32 video = desktop->createWindow(area.adjusted(-60, -40, 60, 40), colours[0]);
        QWidget* top = panel;
        top->raise();
        int shown = 0;
        QTimer playing;
        QObject::connect(&playing, &QTimer::timeout, [&] {
            shown = (shown + 1) % colours.size();
            desktop->setColour(video, colours[shown]);
        });
        playing.start(150);
        QTest::qWait(200);
        const QPoint centre = area.center();
        const QImage screen = test::grabScreen(QRect(0, 0, 1280, 720));
        QVERIFY2(!colours.contains(screen.pixel(centre) & 0xFFFFFF), "the notes are not on the screen");

        QSet<int> seen;
        const QList<QImage> frames = test::recordFrames({}, [&](const QList<QImage>& f) {
            for (const QRgb c : colours)
                if (near(f.last().pixel(centre), c, 24))
                    seen.insert(colours.indexOf(c));
            return seen.size() >= 3 && f.size() >= 6;
        });
        playing.stop();
        QVERIFY(!frames.isEmpty());
        test::saveScreenshot(screen, "speaker_notes_screen");
        test::saveScreenshot(frames.last(), "speaker_notes_recorded");
        for (const QImage& frame : frames) {
            const QRgb c = frame.pixel(centre);
            bool video = false;
            for (const QRgb v : colours)
                video = video || near(c, v, 24);
            QVERIFY2(video, qPrintable(describe(c)));
        }
        QVERIFY2(seen.size() >= 3, qPrintable(QString::number(seen.size())));
        desktop->destroy(video);
    }
};

TAMSEL_APP_TEST_MAIN(TestSpeakerNotes)

#include "tst_speaker_notes.moc"
