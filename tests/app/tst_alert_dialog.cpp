// The application's alerts and questions as a person meets them, on both desktops: the house look
// at the width the sentence needs (one line for the longest question), a fixed size that the
// window manager offers no maximising or resizing for, Return for the default button, Escape for
// Cancel, the window manager's close as no answer, and one of a kind at a time.

#include "app_test.h"

#include "look/brand.h"
#include "panels/alert_dialog.h"

#include <QPointer>
#include <QTimer>

#include <xcb/xcb.h>

#include <functional>

using namespace tamsel;

namespace {

// The atoms' names in the property `name` of the X window `window`.
QStringList atomNames(WId window, const char* name) {
    QStringList names;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    if (atom) {
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, xcb_window_t(window), atom->atom, XCB_ATOM_ATOM, 0, 64), nullptr);
        if (reply) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            for (int i = 0; i < xcb_get_property_value_length(reply) / 4; ++i) {
                auto* n = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atoms[i]), nullptr);
                if (n)
                    names << QString::fromLatin1(xcb_get_atom_name_name(n), xcb_get_atom_name_name_length(n));
                free(n);
            }
            free(reply);
        }
        free(atom);
    }
    xcb_disconnect(c);
    return names;
}

// Runs `step` with the dialog once it is on the screen, while ask() waits.
void whenShown(std::function<void(AlertDialog*)> step) {
    auto* timer = new QTimer;
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
        AlertDialog* dialog = AlertDialog::shown().value(0);
        if (!dialog || !dialog->isExposed())
            return;
        timer->stop();
        timer->deleteLater();
        step(dialog);
    });
    timer->start();
}

} // namespace

class TestAlertDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        Brand::registerFonts();
    }

    // The longest question keeps its sentence on one line; the dialog cannot be maximised or
    // resized; its margins are even; Return takes the default button.
    void theHouseLook_data() { test::desktopRows(); }

    void theHouseLook() {
        QFETCH(bool, composited);
        QVERIFY(test::useDesktop(composited));
        const QString sentence = "This take is deleted and a new one starts after the countdown.";
        int lines = 0, below = 0;
        QStringList actions;
        whenShown([&](AlertDialog* dialog) {
            QTest::qWait(300);
            QQuickItem* view = dialog->contentItem()->childItems().value(0);
            QQuickItem* message = view ? view->findChild<QQuickItem*>("message") : nullptr;
            lines = message ? message->property("lineCount").toInt() : 0;
            actions = atomNames(dialog->winId(), "_NET_WM_ALLOWED_ACTIONS");
            QQuickItem* button = test::findControl(dialog, "Start over");
            const QRect frame = dialog->geometry();
            if (button)
                below = frame.bottom() + 1 - button->mapToGlobal(QPointF(0, button->height())).toPoint().y();
            test::saveScreenshot(test::grabScreen(frame.adjusted(-40, -60, 40, 40)),
                                 "alert_question_" + test::desktopName());
            test::pressKey("Return");
        });
        const std::optional<int> answer = AlertDialog::ask("Start over?", sentence, {"Start over", "Cancel"});
        QCOMPARE(answer, std::optional<int>(0));
        QCOMPARE(lines, 1);
        QVERIFY2(std::abs(below - 28) <= 2,
                 qPrintable(QStringLiteral("%1 points below the buttons").arg(below)));
        QVERIFY2(!actions.isEmpty(), "the window manager lists no actions");
        for (const char* action :
             {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"})
            QVERIFY2(!actions.contains(action), action);
        QVERIFY(AlertDialog::shown().isEmpty());
    }

    // How a person answers, and what each answer is.
    void answers_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("answer");
        QTest::newRow("the confirming button") << "click Discard" << 0;
        QTest::newRow("Cancel") << "click Cancel" << 1;
        QTest::newRow("Escape") << "Escape" << 1;
        QTest::newRow("the window manager's close") << "close" << -1;
    }

    void answers() {
        QFETCH(QString, how);
        QFETCH(int, answer);
        whenShown([how](AlertDialog* dialog) {
            // No checks in here: a failed one would leave the dialog waiting.
            if (how.startsWith("click ")) {
                if (QQuickItem* button = test::findControl(dialog, how.mid(6)))
                    test::clickAt(test::centreOnScreen(button));
                else
                    dialog->close();
            } else if (how == "close") {
                test::closeByWindowManager(dialog->winId());
            } else {
                QTest::qWaitFor([dialog] { return dialog->isActive(); }, 10000);
                test::pressKey(how);
            }
        });
        QCOMPARE(AlertDialog::ask("Discard this recording?",
                                  "It is deleted from this computer and from Tamsel.", {"Discard", "Cancel"}),
                 std::optional<int>(answer));
    }

    // Asked again while it shows: the one shown comes forward and the second ask answers nothing
    // at once. Another kind shows beside it.
    void oneOfAKind() {
        std::optional<int> again = 0, other;
        int shownAtOnce = 0;
        whenShown([&](AlertDialog* first) {
            again = AlertDialog::ask("Sign in first", "Open the Tamsel menu and sign in.", {"OK"});
            shownAtOnce = int(AlertDialog::shown().size());
            whenShown([&](AlertDialog* dialog) {
                if (dialog->heading() != "Couldn't start recording")
                    dialog = AlertDialog::shown().value(1);
                if (dialog)
                    dialog->close();
            });
            other = AlertDialog::ask("Couldn't start recording", "The service is busy.", {"OK"});
            if (first)
                first->close();
        });
        AlertDialog::ask("Sign in first", "Open the Tamsel menu and sign in.", {"OK"});
        QCOMPARE(again, std::nullopt);
        QCOMPARE(shownAtOnce, 1);
        QCOMPARE(other, std::optional<int>(-1));
    }
};

TAMSEL_APP_TEST_MAIN(TestAlertDialog)

#include "tst_alert_dialog.moc"
