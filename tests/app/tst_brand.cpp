// The house look on a real X server: the brand fonts in use (Anton measured against the fallback's
// rendering), the buttons, link and switch as a person clicks them, and the eye.

#include "app_test.h"

#include "look/brand.h"
#include "look/eye_view.h"
#include "look/views.h"

#include <QFontInfo>
#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>

using namespace tamsel;

namespace {

// A page of every control, on cream, with the display title in Anton and the same title in a
// family that does not exist (the fallback).
const char page[] = R"(
    import QtQuick
    import TamselApp
    Rectangle {
        width: 640
        height: 720
        color: Brand.cream
        property int filledClicks: 0
        property int disabledClicks: 0
        property int linkClicks: 0
        property bool switchOn: false
        Column {
            x: 32
            y: 24
            width: 576
            spacing: 12
            Text {
                objectName: "title"
                text: "RECORD THIS SCREEN"
                font: Brand.font("Anton-Regular", 54)
                color: Brand.ink
            }
            Text {
                objectName: "fallbackTitle"
                text: "RECORD THIS SCREEN"
                font.family: "No Such Family"
                font.pixelSize: 54
                color: Brand.ink
            }
            Text {
                text: "Hanken Grotesk Regular, Medium and SemiBold"
                font: Brand.font("HankenGrotesk-Regular", 15)
                color: Brand.soft
            }
            DudoButton { width: parent.width; text: "Record screen"; onClicked: filledClicks++ }
            DudoButton { objectName: "outlined"; width: parent.width; filled: false; text: "Record a window" }
            DudoButton {
                width: parent.width; filled: false; enabled: false; text: "Not now"
                onClicked: disabledClicks++
            }
            DudoLink { text: "Show recordings on this computer"; onClicked: linkClicks++ }
            DudoSwitch {
                objectName: "switch"
                width: parent.width; title: "Microphone"; on: switchOn
                onToggle: switchOn = !switchOn
            }
            DudoSwitch { width: parent.width; title: "Computer sound"; on: true }
            EyeView { objectName: "eye"; width: 96; height: 96; moving: false }
        }
    })";

// Searches the whole tree below root by objectName, not just direct children, and gives null when
// nothing matches, so callers check the result before using it.
QQuickItem* child(QQuickItem* root, const QString& name) {
    return root->findChild<QQuickItem*>(name);
}

} // namespace

// One window and one page serve every test, so clicks, the switch's state and the pointer's
// position carry over from test to test. Tests therefore compare counters with their value
// beforehand, or put back what they changed.
class TestBrand : public QObject {
    Q_OBJECT

    std::unique_ptr<QQuickWindow> m_window;
    // Null until initTestCase has created the page. setParentItem later places it in the window's
    // scene, which is a visual parent and not a QObject owner.
    QQuickItem* m_page = nullptr;

    // Reads the pixels from the screen instead of rendering the item, so it shows what the X
    // server displays there, including anything lying over the item. Position and size are rounded
    // to whole pixels.
    QImage shot(QQuickItem* item) {
        const QPointF topLeft = item->mapToGlobal(QPointF(0, 0));
        return test::grabScreen(QRect(topLeft.toPoint(), item->size().toSize()));
    }

private slots:
    // A skip or failure here keeps all the tests from running, so they may take m_page and
    // m_window as ready.
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        // Has to come before the page is created, because the page's bindings call Brand.font
        // while they are first evaluated.
        Brand::registerFonts();
        QQmlComponent component(&Views::engine());
        // The QML comes from memory; the URL only gives it a name for error messages and a base
        // for relative paths.
        component.setData(page, QUrl("qrc:/tests/Page.qml"));
        // create() gives null when the QML does not compile or an import is missing, and the cast
        // passes that null on, so the next check reports the component's own error text.
        m_page = qobject_cast<QQuickItem*>(component.create());
        QVERIFY2(m_page, qPrintable(component.errorString()));
        m_window = std::make_unique<QQuickWindow>();
        m_window->setTitle("Controls");
        // The same size as the page and placed at the screen's origin, so page coordinates and
        // screen coordinates agree as long as the window stays there.
        m_window->setGeometry(0, 0, 640, 720);
        m_page->setParentItem(m_window->contentItem());
        m_window->show();
        // Exposure only means that the window may paint. The wait after it, for a cream pixel near
        // the page's bottom right corner, is what shows that a frame has reached the screen.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get(), 10000));
        // Painted and on the server.
        QTRY_VERIFY_WITH_TIMEOUT(
            !shot(m_page).isNull() && shot(m_page).pixel(600, 700) == QColor(Brand::cream).rgb(), 10000);
    }

    void cleanupTestCase() { m_window.reset(); }

    // QFontInfo tells the family actually matched, not the one asked for, so a font that failed to
    // register shows up here as some other family.
    void fontsAreTheBrands() {
        QCOMPARE(QFontInfo(Brand::font("Anton-Regular", 54)).family(), QString("Anton"));
        for (const char* name :
             {"HankenGrotesk-Regular", "HankenGrotesk-Regular_Medium", "HankenGrotesk-Regular_SemiBold"})
            QCOMPARE(QFontInfo(Brand::font(name, 15)).family(), QString("Hanken Grotesk"));

        // Anton is a narrow display face: the same title in the fallback is drawn otherwise, and wider.
        QQuickItem* title = child(m_page, "title");
        QQuickItem* fallback = child(m_page, "fallbackTitle");
        QVERIFY(title && fallback);
        const QImage anton = shot(title);
        const QImage other = shot(fallback);
        test::saveScreenshot(shot(m_page), "brand_controls");
        // implicitWidth is the text's natural width. If the fallback takes 800, Anton must stay
        // under 680.
        QVERIFY2(title->implicitWidth() < 0.85 * fallback->implicitWidth(),
                 qPrintable(QString("Anton %1 wide, fallback %2")
                                .arg(title->implicitWidth())
                                .arg(fallback->implicitWidth())));
        // The two grabs differ in size, so both are cut to the common top left area before they
        // are compared pixel by pixel.
        const QImage a = anton.copy(0, 0, std::min(anton.width(), other.width()),
                                    std::min(anton.height(), other.height()));
        const QImage b = other.copy(a.rect());
        int differing = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                differing += a.pixel(x, y) != b.pixel(x, y);
        // More than a twentieth of the pixels must differ: for an area of 400 by 60 that is over
        // 1200 of 24000. Empty grabs fail too, since 0 is not greater than 0.
        QVERIFY2(differing > a.width() * a.height() / 20, qPrintable(QString::number(differing)));
    }

    // "name" is the text the control is looked up by, and "counter" the page property its
    // onClicked raises. Values must be streamed in exactly the column's type, hence 1.0 for the
    // double and 1 for the int.
    void buttons_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<int>("clicks");
        QTest::newRow("filled") << "Record screen"
                                << "filledClicks" << 1.0 << 1;
        QTest::newRow("outlined, disabled") << "Not now"
                                            << "disabledClicks" << 0.45 << 0;
        QTest::newRow("link") << "Show recordings on this computer"
                              << "linkClicks" << 1.0 << 1;
    }

    void buttons() {
        QFETCH(QString, name);
        QFETCH(QString, counter);
        QFETCH(double, opacity);
        QFETCH(int, clicks);
        QQuickItem* control = test::findControl(m_window.get(), name);
        QVERIFY(control);
        QCOMPARE(control->opacity(), opacity);
        // Counters are never reset, so only the difference counts: the filled row takes
        // filledClicks from 0 to 1, and the disabled row then raises it to 2 with its own extra
        // click.
        const int before = m_page->property(qPrintable(counter)).toInt();
        QVERIFY(test::clickAt(test::centreOnScreen(control)));
        // A click that lands is counted at once; wait on the filled button for the one that must not.
        if (clicks == 0) {
            // Both clicks come from the same pointer and are handled in order, so once this later
            // one is counted, the one on the disabled button has been dealt with as well.
            QQuickItem* other = test::findControl(m_window.get(), "Record screen");
            const int otherBefore = m_page->property("filledClicks").toInt();
            QVERIFY(test::clickAt(test::centreOnScreen(other)));
            QTRY_COMPARE_WITH_TIMEOUT(m_page->property("filledClicks").toInt(), otherBefore + 1, 10000);
        }
        // For a row expecting 0 clicks this holds at the first look and waits for nothing, which
        // is why the block above has to do the waiting.
        QTRY_COMPARE_WITH_TIMEOUT(m_page->property(qPrintable(counter)).toInt(), before + clicks, 10000);
    }

    // Hovered, the outlined button turns paper; pressed, it fades to 0.8.
    void outlinedButtonHoverAndPress() {
        QQuickItem* button = test::findControl(m_window.get(), "Record a window");
        QVERIFY(button);
        const QPoint centre = test::centreOnScreen(button);
        // --sync returns once the pointer has moved, but the application still has to handle the
        // event, so the hover state is polled.
        QVERIFY(
            test::xdotool({"mousemove", "--sync", QString::number(centre.x()), QString::number(centre.y())}));
        QTRY_VERIFY_WITH_TIMEOUT(button->property("hovered").toBool(), 10000);
        // The colour is sampled 6 in from the top left corner, away from the middle of the button
        // where the pointer rests.
        const QPoint inside = button->mapToGlobal(QPointF(6, 6)).toPoint();
        QTRY_COMPARE_WITH_TIMEOUT(test::grabScreen(QRect(inside, QSize(1, 1))).pixel(0, 0),
                                  QColor(Brand::paper).rgb(), 10000);
        // Press and release are sent separately, so that the pressed look can be observed while
        // the button is held down.
        QVERIFY(test::xdotool({"mousedown", "1"}));
        QTRY_COMPARE_WITH_TIMEOUT(button->opacity(), 0.8, 10000);
        QVERIFY(test::xdotool({"mouseup", "1"}));
        QTRY_COMPARE_WITH_TIMEOUT(button->opacity(), 1.0, 10000);
        // Still inside the 640 by 720 window, but right of the column, which ends at x = 608, so
        // no control is left hovered.
        QVERIFY(test::xdotool({"mousemove", "--sync", "630", "710"}));
        QTRY_VERIFY_WITH_TIMEOUT(!button->property("hovered").toBool(), 10000);
    }

    // Off: the knob at the left of a rule track; on: at the right of an ink track; "On"/"Off" told.
    void switchLook() {
        QQuickItem* row = test::findControl(m_window.get(), "Microphone");
        QVERIFY(row);
        QQuickItem* track = child(row, "track");
        QQuickItem* knob = child(row, "knob");
        QVERIFY(track && knob);
        // The first pass checks the off state and ends with a click; the second checks what that
        // click brought about. The switch must be off on entry, and it is left on.
        for (const bool on : {false, true}) {
            QTRY_COMPARE_WITH_TIMEOUT(m_page->property("switchOn").toBool(), on, 10000);
            // Compared without a wait, so the knob has to be in its new place as soon as switchOn
            // has changed.
            QCOMPARE(knob->x(), on ? 20.0 : 2.0);
            QCOMPARE(track->property("color").value<QColor>(), QColor(on ? Brand::ink : Brand::rule));
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(row);
            QCOMPARE(iface->text(QAccessible::Description), QString(on ? "On" : "Off"));
            QCOMPARE(bool(iface->state().checked), on);
            const QPoint knobAt = knob->mapToGlobal(QPointF(8, 8)).toPoint();
            // The track is sampled at the end the knob has left: x = 35 while the knob starts at
            // 2, x = 3 while it starts at 20.
            const QPoint trackAt = track->mapToGlobal(on ? QPointF(3, 10) : QPointF(35, 10)).toPoint();
            // Properties change before the next frame is painted, so the knob's pixel is waited
            // for. The track's pixel can then be compared at once.
            QTRY_COMPARE_WITH_TIMEOUT(test::grabScreen(QRect(knobAt, QSize(1, 1))).pixel(0, 0),
                                      QColor(Brand::cream).rgb(), 10000);
            QCOMPARE(test::grabScreen(QRect(trackAt, QSize(1, 1))).pixel(0, 0),
                     QColor(on ? Brand::ink : Brand::rule).rgb());
            if (!on)
                QVERIFY(test::clickAt(test::centreOnScreen(row)));
        }
        test::saveScreenshot(shot(m_page), "brand_controls_switch_on");
    }

    // The eye's centre is (500, 300). The offset grows evenly with distance up to 12 at 260
    // points, so 130 gives 130 / 260 * 12 = 6. The diagonal row is about 1414 away and is held at
    // length 12, or 12 / √2 on each axis.
    void lookOffset_data() {
        QTest::addColumn<QPointF>("pointer");
        QTest::addColumn<QPointF>("offset");
        QTest::newRow("on the centre") << QPointF(500, 300) << QPointF(0, 0);
        QTest::newRow("130 points right: half way") << QPointF(630, 300) << QPointF(6, 0);
        QTest::newRow("260 points up: all the way") << QPointF(500, 40) << QPointF(0, -12);
        QTest::newRow("far off on a diagonal")
            << QPointF(1500, 1300) << QPointF(12 / std::sqrt(2.0), 12 / std::sqrt(2.0));
        QTest::newRow("a point away") << QPointF(501, 300) << QPointF(12.0 / 260, 0);
    }

    void lookOffset() {
        QFETCH(QPointF, pointer);
        QFETCH(QPointF, offset);
        const QPointF got = EyeView::lookOffset(QPointF(500, 300), pointer);
        // With the pointer on the centre there is no direction to normalise. A NaN from dividing
        // by zero would fail here, as comparisons with NaN are false.
        QVERIFY2(std::abs(got.x() - offset.x()) < 1e-9 && std::abs(got.y() - offset.y()) < 1e-9,
                 qPrintable(QString("%1, %2").arg(got.x()).arg(got.y())));
    }

    // Whether the eye is shut, and how long until that changes: the eye sleeps until then.
    void blink_data() {
        // The rows describe a cycle of 5.3 s whose first 0.13 s is shut. At 0.12 s in, 0.01 s of
        // the blink remains; at 0.14 s in, the next one is 5.3 - 0.14 = 5.16 s away.
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("shut");
        QTest::addColumn<double>("until");
        QTest::newRow("at a multiple of 5.3") << 5.3 * 1000 << true << 0.13;
        QTest::newRow("0.12 s in") << 5.3 * 7 + 0.12 << true << 0.01;
        QTest::newRow("0.14 s in") << 5.3 * 7 + 0.14 << false << 5.16;
        QTest::newRow("between blinks") << 2.65 << false << 2.65;
    }

    void blink() {
        QFETCH(double, seconds);
        QFETCH(bool, shut);
        QFETCH(double, until);
        QCOMPARE(EyeView::blinkingAt(seconds), shut);
        QVERIFY2(std::abs(EyeView::untilBlinkChanges(seconds) - until) < 1e-6,
                 qPrintable(QString::number(EyeView::untilBlinkChanges(seconds))));
        // Checks the two functions against each other: after the told wait the state must have
        // flipped. The extra 1e-6 steps past the edge, so rounding cannot land just before it:
        // 2.65 + 2.65 + 1e-6 is barely into the next blink.
        QCOMPARE(EyeView::blinkingAt(seconds + EyeView::untilBlinkChanges(seconds) + 1e-6), !shut);
    }

    // Live, the eye looks at the pointer; with reduced motion it stays centred whatever `moving` says.
    void eyeFollowsThePointerUnlessMotionIsReduced_data() {
        QTest::addColumn<QByteArray>("reduce");
        QTest::addColumn<bool>("live");
        QTest::newRow("motion") << QByteArray("0") << true;
        QTest::newRow("reduced motion") << QByteArray("1") << false;
    }

    void eyeFollowsThePointerUnlessMotionIsReduced() {
        QFETCH(QByteArray, reduce);
        QFETCH(bool, live);
        // Set before setMoving(true), because live() is compared directly after that call.
        qputenv("TAMSEL_REDUCE_MOTION", reduce);
        auto* eye = qobject_cast<EyeView*>(child(m_page, "eye"));
        QVERIFY(eye);
        const QPoint centre = test::centreOnScreen(eye);
        // 400 to the right is beyond the 260 at which the look reaches its limit, and level with
        // the eye, hence the expected (12, 0).
        QVERIFY(test::xdotool(
            {"mousemove", "--sync", QString::number(centre.x() + 400), QString::number(centre.y())}));
        eye->setMoving(true);
        QCOMPARE(eye->live(), live);
        if (live)
            QTRY_COMPARE_WITH_TIMEOUT(eye->lookOffset(), QPointF(12, 0), 10000);
        else
            QTest::qWait(200); // a few frames of the timeline, were it running
        if (!live) {
            QCOMPARE(eye->lookOffset(), QPointF(0, 0));
            QVERIFY(!eye->blinking());
        }
        // With the window at the origin the eye's centre is at x = 80, so the pointer stands at
        // 480 and two moves of 300 bring it to 1080: past the window's edge at 640, yet inside the
        // 1280 wide monitor.
        if (live) {
            // A person's moves (XTest, as a mouse makes them) off the window, closer together than
            // the eye's frames: it ends looking where the pointer stopped.
            QVERIFY(
                test::xdotool({"mousemove_relative", "300", "0", "mousemove_relative", "--", "300", "-400"}));
            const QPointF eyeCentre = eye->mapToGlobal(QPointF(eye->width() / 2, eye->height() / 2));
            // The expected value is worked out from where the pointer really is, not from the sum
            // of the moves, since the X server keeps the pointer within the screen.
            QTRY_COMPARE_WITH_TIMEOUT(eye->lookOffset(), EyeView::lookOffset(eyeCentre, QCursor::pos()),
                                      10000);
            QVERIFY(!m_window->geometry().contains(QCursor::pos()));
            // Rules out the earlier (12, 0): the eye must have turned upwards after the second
            // move.
            QVERIFY(eye->lookOffset().y() < -1);
            // A match could be a passing one while the eye is still moving, so it has to hold 100
            // ms later too.
            QTest::qWait(100);
            QCOMPARE(eye->lookOffset(), EyeView::lookOffset(eyeCentre, QCursor::pos()));
        }
        test::saveScreenshot(shot(eye), QString("brand_eye_") + (live ? "live" : "still"));
        eye->setMoving(false);
        // Stopping centres the eye at once, with no wait, in both rows. The screenshot is
        // therefore taken before setMoving(false).
        QCOMPARE(eye->lookOffset(), QPointF(0, 0));
        qunsetenv("TAMSEL_REDUCE_MOTION");
    }
};

// The window covers the left half of this single monitor; the right half is the free room into
// which the eye test moves the pointer.
TAMSEL_APP_TEST_MAIN(TestBrand, .monitors = {QSize(1280, 720)})

#include "tst_brand.moc"
