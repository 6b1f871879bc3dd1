// The sign-in callback as the desktop hands it over when Tamsel is not running: `tamsel` with the
// link starts the application and exits, the account lands in the keyring, and a moment later no
// process shows the token in its command line or its environment (readable by every local user)
// and nothing was printed with it.

#include "account/keychain.h"
#include "account/sign_in.h"
#include "app_test.h"
#include "keyring.h"
#include "service/account.h"
#include "service/sign_in_attempt.h"
#include "user_profile.h"

#include <QDirIterator>
#include <QSettings>

#include <csignal>

using namespace tamsel;

namespace {

test::Keyring* keyring = nullptr;

const QString secret = QStringLiteral("5ec12e75ec12e75ec12e75ec12e75ec12e75ec12");
const QString token = QStringLiteral("ts_") + secret;

// The processes whose command line or environment holds `text`, as "pid: file".
QStringList showing(const QByteArray& text) {
    QStringList found;
    QDirIterator processes("/proc", {}, QDir::Dirs | QDir::NoDotAndDotDot);
    while (processes.hasNext()) {
        const QString folder = processes.next();
        if (!processes.fileName().front().isDigit())
            continue;
        for (const char* name : {"cmdline", "environ"}) {
            QFile file(folder + '/' + name);
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
                found << processes.fileName() + ": " + name;
        }
    }
    return found;
}

} // namespace

class TestCallbackLaunch : public QObject {
    Q_OBJECT

    test::UserProfile m_profile;

    // The running application's process id, from its lock file; 0 when none.
    qint64 application() const {
        QFile lock(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/app.tamsel.Tamsel.lock");
        return lock.open(QIODevice::ReadOnly) ? lock.readLine().trimmed().toLongLong() : 0;
    }

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        if (qEnvironmentVariableIsEmpty("TAMSEL_CLI_BIN"))
            QSKIP("the tamsel executable is not known (TAMSEL_CLI_BIN)");
        QVERIFY(keyring->startDaemon());
        QVERIFY(m_profile.setUp());
        qputenv("HOME", QFile::encodeName(m_profile.path()));
        qputenv("TAMSEL_TOKEN_PREFIX", "ts_");
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("QT_QUICK_BACKEND", "software");
        test::UserProfile::useRegions(QUrl("https://tamsel.test"), QUrl("https://eu.tamsel.test"));
    }

    void cleanupTestCase() {
        if (const qint64 pid = application(); pid > 0) {
            ::kill(pid_t(pid), SIGTERM);
            QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QStringLiteral("/proc/%1").arg(pid)), 30000);
        }
    }

    void coldStartKeepsTheTokenHidden() {
        const SignInAttempt attempt({QUrl("https://tamsel.test"), QUrl("https://eu.tamsel.test")},
                                    std::nullopt, QDateTime::currentDateTimeUtc());
        {
            QSettings settings(m_profile.path() + "/config/Tamsel/Tamsel.conf", QSettings::IniFormat);
            settings.setValue(SignIn::settingsKey(), attempt.toJSON());
            settings.setValue("microphone", false);
            settings.setValue("systemAudio", false);
        }
        const QString callback =
            QStringLiteral("tamsel://connect#state=%1&token=%2&server=https://tamsel.test")
                .arg(attempt.state, token);

        QProcess launcher;
        launcher.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {callback});
        QVERIFY(launcher.waitForFinished(90000));
        QCOMPARE(launcher.exitCode(), 0);
        const QByteArray written = launcher.readAllStandardOutput() + launcher.readAllStandardError();
        QVERIFY2(!written.contains(secret.toUtf8()), written.constData());

        // The application runs on and took the link.
        QTRY_VERIFY_WITH_TIMEOUT(keyring->lookup(Keychain::service(), Keychain::key()).has_value(), 30000);
        const auto account = Account::fromJSON(*keyring->lookup(Keychain::service(), Keychain::key()));
        QVERIFY(account);
        QCOMPARE(account->token, token);
        QVERIFY(application() > 0);
        QTest::qWait(1000);
        QCOMPARE(showing(secret.toUtf8()), QStringList());
    }
};

// The desktop with a window manager, then the test's own bus with the keyring.
int main(int argc, char** argv) {
    tamsel::test::DesktopOptions options{{QSize(1280, 720)}, true, false};
    tamsel::test::Desktop desktop;
    tamsel::test::Keyring ring;
    keyring = &ring;
    tamsel::test::startDesktop(desktop, options, &ring);
    QApplication app(argc, argv);
    TestCallbackLaunch test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_callback_launch.moc"
