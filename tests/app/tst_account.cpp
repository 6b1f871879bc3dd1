// Signing in as a person meets it: the controller opens the sign-in page, the desktop hands the
// callback URL back as text, the account lands in a real keyring on the test's own session bus;
// expired, foreign and malformed callbacks; a second sign-in; sign-out; a restart; the keyring
// going away.

#include "account/keychain.h"
#include "account/sign_in.h"
#include "app_test.h"
#include "controller/app_delegate.h"
#include "home/main_window.h"
#include "keyring.h"
#include "media/single_instance.h"
#include "panels/alert_dialog.h"
#include "user_profile.h"

#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <qcorotask.h>

using namespace tamsel;

namespace {

const QString token = QStringLiteral("ts_") + QStringLiteral("0123456789abcdef").repeated(3).left(40);

test::Keyring* keyring = nullptr;

// Answers every alert by pressing OK, keeping the titles and texts it saw.
struct Alerts {
    QStringList seen;
    QPointer<AlertDialog> last; // answered
    QTimer timer;
    Alerts() {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            AlertDialog* dialog = AlertDialog::shown().value(0);
            if (!dialog || !dialog->isExposed() || dialog == last)
                return;
            seen << dialog->heading() + " / " + dialog->message();
            last = dialog;
            if (QQuickItem* ok = test::findControl(dialog, "OK"))
                test::clickAt(test::centreOnScreen(ok));
        });
        timer.start();
    }
};

} // namespace

class TestAccount : public QObject {
    Q_OBJECT

    test::UserProfile m_profile;
    std::unique_ptr<AppDelegate> m_app;
    QList<QUrl> m_opened;
    QDateTime m_now;

    // A fresh controller, as a new launch would make it, with the browser and the clock of the test.
    void startApp() {
        m_app = std::make_unique<AppDelegate>();
        m_app->openUrls({}); // sets up the sign-in and reads the keyring, as launch does
        auto* signIn = m_app->findChild<SignIn*>();
        QVERIFY(signIn);
        signIn->openPage = [this](const QUrl& url) {
            m_opened << url;
            return true;
        };
        signIn->now = [this] { return m_now; };
    }
    SignIn* signIn() const { return m_app->findChild<SignIn*>(); }

    QString pageState() const {
        return QUrlQuery(m_opened.value(m_opened.size() - 1)).queryItemValue("state");
    }

    QString callback(const QString& state, const QString& server = "https://eu.tamsel.test") const {
        return QStringLiteral("tamsel://connect#state=%1&token=%2&server=%3&workspace=Studio")
            .arg(state, token, server);
    }

    // Gives the controller's keyring jobs and alerts time to end: a full keyring round trip after
    // the event queue has drained.
    void settle() {
        QCoreApplication::processEvents();
        QCoro::waitFor(Keychain().load());
        QTest::qWait(200);
    }

    void signOutCompletely() {
        m_app->signOut();
        QCoro::waitFor(Keychain().clear());
        QTRY_COMPARE(keyring->lookup(Keychain::service(), Keychain::key()), std::nullopt);
        m_opened.clear();
    }

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        QVERIFY(m_profile.setUp());
        qputenv("TAMSEL_TOKEN_PREFIX", "ts_");
        test::UserProfile::useRegions(QUrl("https://tamsel.test"), QUrl("https://eu.tamsel.test"));
        QVERIFY(keyring->startDaemon());
        m_now = QDateTime::currentDateTimeUtc();
        startApp();
    }

    void cleanupTestCase() { m_app.reset(); }

    // A callback reaching the program some time after "Sign in": accepted within the hour for the
    // page's state, else an alert when nobody is signed in and silence when someone is.
    void callbacks_data() {
        QTest::addColumn<QString>("text"); // %1: the page's state
        QTest::addColumn<int>("minutes");
        QTest::addColumn<bool>("signedInBefore");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("alert");

        const QString fine = "tamsel://connect#state=%1&token=" + token + "&server=https://eu.tamsel.test";
        const QString expired =
            "That sign-in link has expired / Choose Sign in from the Tamsel menu and try again.";
        QTest::newRow("at once") << fine << 0 << false << true << "";
        QTest::newRow("59 minutes later") << fine << 59 << false << true << "";
        QTest::newRow("an hour later") << fine << 60 << false << false << expired;
        QTest::newRow("clock set back") << fine << -2 << false << false << expired;
        QTest::newRow("another state") << QString(fine).replace("%1", QString(32, 'a') + "&unknown=%1") << 0
                                       << false << false << expired;
        QTest::newRow("token missing")
            << "tamsel://connect#state=%1&server=https://eu.tamsel.test" << 0 << false << false << expired;
        QTest::newRow("server missing")
            << "tamsel://connect#state=%1&token=" + token << 0 << false << false << expired;
        QTest::newRow("state twice, the second another")
            << fine + "&state=" + QString(32, 'b') << 0 << false << false << expired;
        QTest::newRow("server of no region")
            << QString(fine).replace("eu.tamsel.test", "tamsel.example") << 0 << false << false << expired;
        QTest::newRow("an hour later, signed in") << fine << 60 << true << false << "";
        QTest::newRow("another scheme: ignored") << "https://connect#state=%1" << 0 << false << false << "";
    }

    void callbacks() {
        QFETCH(QString, text);
        QFETCH(int, minutes);
        QFETCH(bool, signedInBefore);
        QFETCH(bool, accepted);
        QFETCH(QString, alert);

        signOutCompletely();
        const Account before{QUrl("https://tamsel.test"), "ts_" + QString(40, 'f'), std::nullopt};
        if (signedInBefore)
            m_app->setAccount(before);
        const QDateTime start = m_now;
        m_app->connect();
        QCOMPARE(m_opened.size(), 1);
        QCOMPARE(m_opened[0].path(), "/connect-app");
        QCOMPARE(m_opened[0].host(), "tamsel.test");
        const QString state = pageState();
        QCOMPARE(state.size(), 32);

        Alerts alerts;
        QSignalSpy announced(m_app.get(), &AppDelegate::announced);
        m_now = start.addSecs(minutes * 60);
        m_app->openUrls({text.arg(state)});
        if (accepted) {
            QTRY_VERIFY(m_app->account().has_value());
            const Account expected{QUrl("https://eu.tamsel.test"), token, std::nullopt};
            QCOMPARE(*m_app->account(), expected);
            QCOMPARE(Account::fromJSON(keyring->lookup(Keychain::service(), Keychain::key()).value_or("")),
                     expected);
            QTRY_VERIFY(announced.contains(QVariantList{QStringLiteral("Signed in")}));
            QCOMPARE(signIn()->waiting(), std::nullopt);
            QTRY_VERIFY(m_app->mainWindow().model().visible());
            QCOMPARE(m_app->mainWindow().model().phase().kind == Phase::signedOut, false);
        } else {
            settle();
            QCOMPARE(m_app->account(), signedInBefore ? std::optional(before) : std::nullopt);
            QVERIFY(signIn()->waiting().has_value()); // the attempt stays for a good callback
            QTRY_COMPARE(alerts.seen, alert.isEmpty() ? QStringList() : QStringList{alert});
        }
        m_now = start;
    }

    // "Sign in" twice: the second page carries the same state (a page opened by the first still
    // signs in) and restarts the hour.
    void secondSignInReplacesFirst() {
        signOutCompletely();
        const QDateTime start = m_now;
        m_app->connect();
        const QString first = pageState();
        m_now = start.addSecs(40 * 60);
        m_app->connect();
        QCOMPARE(m_opened.size(), 2);
        QCOMPARE(pageState(), first);
        m_now = start.addSecs(80 * 60);
        m_app->openUrls({callback(first)});
        QTRY_VERIFY(m_app->account().has_value());
        m_now = start;
    }

    // The attempt outlives the program: a callback that starts a new instance still signs in; the
    // account then outlives it too.
    void restartKeepsAttemptAndAccount() {
        signOutCompletely();
        m_app->connect();
        const QString state = pageState();
        startApp();
        QCOMPARE(m_app->account(), std::nullopt);
        m_app->openUrls({callback(state)});
        QTRY_VERIFY(m_app->account().has_value());
        const Account account = *m_app->account();

        startApp();
        QTRY_COMPARE(m_app->account(), std::optional(account));
    }

    // Sign out: no account, nothing in the keyring, no attempt, the sign-in screen.
    void signOut() {
        if (!m_app->account()) {
            m_app->connect();
            m_app->openUrls({callback(pageState())});
            QTRY_VERIFY(m_app->account().has_value());
        }
        m_app->connect(); // a sign-in under way is dropped too
        QVERIFY(signIn()->waiting());
        m_app->signOut();
        QCOMPARE(m_app->account(), std::nullopt);
        QCOMPARE(signIn()->waiting(), std::nullopt);
        QTRY_COMPARE(keyring->lookup(Keychain::service(), Keychain::key()), std::nullopt);
        QCOMPARE(m_app->mainWindow().model().phase().kind, Phase::signedOut);
    }

    // `tamsel` with a callback, as the desktop entry runs it, while the program runs: the link
    // reaches the program over its socket and is never written out; a link too long to be ours is
    // refused in the program's own alert (the launcher has no window), the launcher saying so
    // briefly, and the program goes on.
    void launcherHandsCallbackOver_data() {
        QTest::addColumn<QString>("scheme"); // as the browser passes it
        QTest::addColumn<int>("workspace");  // characters added to the workspace's name
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        QTest::addColumn<QString>("alert");
        QTest::newRow("a callback") << "tamsel" << 0 << 0 << ""
                                    << "";
        QTest::newRow("the scheme in capitals") << "TAMSEL" << 0 << 0 << ""
                                                << "";
        QTest::newRow("70,000 characters")
            << "tamsel" << 70000 << 1 << "tamsel: the sign-in link is too long"
            << "Sign-in failed / The sign-in link was too long to be one of Tamsel's, so it was not used. "
               "Choose Sign in from the Tamsel menu and try again.";
    }

    void launcherHandsCallbackOver() {
        QFETCH(QString, scheme);
        QFETCH(int, workspace);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        QFETCH(QString, alert);

        signOutCompletely();
        SingleInstance instance;
        QVERIFY(instance.claim());
        QVERIFY(instance.listen());
        m_app->listenTo(instance);
        m_app->connect();
        const QString text = scheme + callback(pageState()).mid(6) + QString(workspace, 'w');

        Alerts alerts;
        QProcess launcher;
        launcher.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {text});
        QVERIFY(QTest::qWaitFor([&] { return launcher.state() == QProcess::NotRunning; }, 30000));
        const QByteArray written = launcher.readAllStandardOutput() + launcher.readAllStandardError();
        QCOMPARE(launcher.exitCode(), exitCode);
        QVERIFY2(!written.contains(token.mid(3).toUtf8()), written.constData());
        QVERIFY2(written.startsWith(said.toUtf8()), written.constData());
        if (exitCode == 0) {
            QTRY_VERIFY(m_app->account().has_value());
            QCOMPARE(m_app->account()->token, token);
        } else {
            settle();
            QTRY_COMPARE(alerts.seen, QStringList{alert});
            QCOMPARE(m_app->account(), std::nullopt);
            QVERIFY(signIn()->waiting().has_value());
        }
    }

    // The keyring is gone when the callback arrives: the user reads why, nothing is adopted, and the
    // program answers meanwhile.
    void keyringGone() {
        signOutCompletely();
        keyring->stopDaemon();
        m_app->connect();
        Alerts alerts;
        m_app->openUrls({callback(pageState())});
        QTRY_COMPARE_WITH_TIMEOUT(alerts.seen.size(), 1, 30000);
        QVERIFY2(alerts.seen[0].startsWith("Couldn't save the sign-in / "), qPrintable(alerts.seen[0]));
        QVERIFY2(alerts.seen[0].contains("keyring"), qPrintable(alerts.seen[0]));
        QCOMPARE(m_app->account(), std::nullopt);

        // The attempt is kept until the account is saved: the same link signs in once the keyring
        // is back.
        QVERIFY(signIn()->waiting().has_value());
        QVERIFY(keyring->startDaemon());
        m_app->openUrls({callback(pageState())});
        QTRY_VERIFY_WITH_TIMEOUT(m_app->account().has_value(), 30000);
        QVERIFY(keyring->lookup(Keychain::service(), Keychain::key()).has_value());
        QCOMPARE(alerts.seen.size(), 1);
    }

    // The keyring daemon restarts while the program runs (an update, a crash, a new login): the
    // next sign-in, the next launch's read and sign-out still reach it.
    void keyringRestarted() {
        const auto restart = [] {
            keyring->stopDaemon();
            return keyring->startDaemon();
        };
        const std::optional<Account> stored = QCoro::waitFor(Keychain().load());
        QVERIFY(stored.has_value());
        QVERIFY(restart());
        QCOMPARE(QCoro::waitFor(Keychain().load()), stored);
        QVERIFY(restart());
        signOutCompletely();

        QVERIFY(restart());
        m_app->connect();
        Alerts alerts;
        m_app->openUrls({callback(pageState())});
        QTRY_VERIFY_WITH_TIMEOUT(m_app->account().has_value() || !alerts.seen.isEmpty(), 30000);
        QCOMPARE(alerts.seen, QStringList());
        QCOMPARE(m_app->account()->token, token);
        QVERIFY(keyring->lookup(Keychain::service(), Keychain::key()).has_value());
        QCOMPARE(signIn()->waiting(), std::nullopt);
    }
};

// The desktop, then the test's own bus with a keyring on it.
int main(int argc, char** argv) {
    tamsel::test::DesktopOptions options;
    tamsel::test::Desktop desktop;
    tamsel::test::Keyring ring;
    keyring = &ring;
    tamsel::test::startDesktop(desktop, options, &ring);
    QApplication app(argc, argv);
    app.setOrganizationName("Tamsel");
    app.setApplicationName("Tamsel");
    TestAccount test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_account.moc"
