// From a fresh profile, as a person would: start Tamsel, press "Sign in to Tamsel", sign in on
// tamsel-server's page in the browser (headless Chromium), the callback comes back through the
// desktop entry to the running program and the account lands in the keyring (whose daemon
// restarted meanwhile); record 5 seconds, stop, the link is on the clipboard and the recording on
// the service; start Tamsel again: still signed in.

#include "account/keychain.h"
#include "app_test.h"
#include "keyring.h"
#include "service/account.h"
#include "service_process.h"
#include "user_profile.h"

#include <QSettings>
#include <QStandardPaths>

using namespace tamsel;

namespace {

test::Keyring* keyring = nullptr;

QString run(const QString& program, const QStringList& arguments, int timeoutMs = 20000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

const QRgb red = 0xffd92b14;

} // namespace

class TestSignInEndToEnd : public QObject {
    Q_OBJECT

    test::UserProfile m_profile;
    test::ServiceProcess m_service;
    QProcess m_app;
    QRect m_window; // the main window's client area on screen

    QString screenshots() const {
        return qEnvironmentVariable("TAMSEL_BINARY_DIR", QDir::tempPath()) + "/screenshots";
    }

    void startApp() {
        m_app.setProgram(qEnvironmentVariable("TAMSEL_CLI_BIN"));
        m_app.setArguments({});
        m_app.setProcessChannelMode(QProcess::ForwardedChannels);
        m_app.start();
        QVERIFY(m_app.waitForStarted(10000));
        // The main window, as the window manager shows it.
        QString id;
        QDeadlineTimer deadline(60000);
        while (id.isEmpty() && !deadline.hasExpired())
            id = run("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Tamsel$"}, 30000)
                     .section('\n', 0, 0);
        QVERIFY2(!id.isEmpty(), "the main window did not show");
        // xwininfo's absolute position is the client area's, whatever the window manager's frame.
        QHash<QString, int> values;
        for (const QString& line : run("xwininfo", {"-id", id}).split('\n'))
            values.insert(line.section(':', 0, 0).trimmed(), line.section(':', 1).trimmed().toInt());
        m_window = QRect(values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"],
                         values["Height"]);
        QCOMPARE(m_window.size(), QSize(760, 500));
        // The pointer rests away from the window: no hover look in what the test reads.
        QVERIFY(test::xdotool({"mousemove", "3", "3"}));
    }

    void stopApp() {
        m_app.terminate();
        if (!m_app.waitForFinished(20000)) {
            m_app.kill();
            m_app.waitForFinished(5000);
        }
    }

    QImage window() const { return test::grabScreen(m_window); }
    // The big red button of the screen column: at the top on the new-recording screen, in the
    // middle on the sign-in screen.
    bool redAt(int x, int y) const { return window().pixel(x, y) == red; }
    bool showsNewRecording() const { return redAt(530, 117); }
    bool showsSignIn() const { return redAt(530, 267) && !redAt(530, 117); }

    bool click(int x, int y) { return test::clickAt(m_window.topLeft() + QPoint(x, y)); }

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        if (test::ServiceProcess::executable().isEmpty() ||
            qEnvironmentVariable("TAMSEL_TEST_BROWSER").isEmpty())
            QSKIP("tamsel-server or the test browser was not built");
        for (const char* program : {"chromium", "xdg-open", "xdg-mime", "xclip", "xwininfo"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                QSKIP(qPrintable(
                    QStringLiteral("%1 is not installed (scripts/setup)").arg(QString::fromLatin1(program))));
        QVERIFY(keyring->startDaemon());
        QVERIFY(m_service.start());

        // A fresh profile: the user's folders, the program's desktop entry for its scheme and the
        // test browser for web links, chosen with xdg-mime as a desktop would.
        QVERIFY(m_profile.setUp());
        const QString home = m_profile.path();
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home + "/cache"));
        qunsetenv("XDG_CURRENT_DESKTOP");
        test::UserProfile::useRegions(m_service.origin(), m_service.origin());
        qputenv("TAMSEL_TEST_SCREENSHOTS", QFile::encodeName(screenshots()));
        qputenv("TAMSEL_TEST_WORKSPACE", "Studio");
        qputenv("BROWSER", qgetenv("TAMSEL_TEST_BROWSER")); // xdg-open's fallback
        QDir().mkpath(screenshots());
        QFile::remove(screenshots() + "/browser-connect-app.png");

        QFile entry(qEnvironmentVariable("TAMSEL_SOURCE_DIR") + "/app/resources/app.tamsel.Tamsel.desktop");
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QByteArray text = entry.readAll();
        text.replace("Exec=tamsel %u", "Exec=" + qgetenv("TAMSEL_CLI_BIN") + " %u");
        QVERIFY(writeFile(home + "/data/applications/app.tamsel.Tamsel.desktop", text));
        QVERIFY(writeFile(
            home + "/data/applications/tamsel-test-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + qgetenv("TAMSEL_TEST_BROWSER") +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"));
        run("xdg-mime", {"default", "app.tamsel.Tamsel.desktop", "x-scheme-handler/tamsel"});
        run("xdg-mime", {"default", "tamsel-test-browser.desktop", "x-scheme-handler/http"});
        run("xdg-mime", {"default", "tamsel-test-browser.desktop", "x-scheme-handler/https"});
        QCOMPARE(run("xdg-mime", {"query", "default", "x-scheme-handler/tamsel"}),
                 "app.tamsel.Tamsel.desktop");
        QCOMPARE(run("xdg-mime", {"query", "default", "x-scheme-handler/http"}),
                 "tamsel-test-browser.desktop");

        // No sound sources here: record the picture alone.
        QSettings settings(home + "/config/Tamsel/Tamsel.conf", QSettings::IniFormat);
        settings.setValue("microphone", false);
        settings.setValue("systemAudio", false);
        settings.sync();
    }

    void cleanupTestCase() { stopApp(); }

    void signInRecordAndRestart() {
        startApp();
        QTRY_VERIFY_WITH_TIMEOUT(showsSignIn(), 20000);
        test::saveScreenshot(window(), "e2e-signed-out");
        // The keyring daemon restarts under the running program (which read it at launch).
        keyring->stopDaemon();
        QVERIFY(keyring->startDaemon());

        // "Sign in to Tamsel": the page opens in the browser, the person continues there, and the
        // service's answer brings the account back to the running program.
        QVERIFY(click(530, 267));
        QTRY_VERIFY_WITH_TIMEOUT(keyring->lookup(Keychain::service(), Keychain::key()).has_value(), 90000);
        const auto account = Account::fromJSON(*keyring->lookup(Keychain::service(), Keychain::key()));
        QVERIFY(account);
        QCOMPARE(account->server, m_service.origin());
        QCOMPARE(account->workspace, std::optional<QString>("Studio"));
        QVERIFY(QFile::exists(screenshots() + "/browser-connect-app.png"));
        QTRY_VERIFY_WITH_TIMEOUT(showsNewRecording(), 20000);
        test::saveScreenshot(window(), "e2e-signed-in");

        // Record five seconds from the window, stop with the hot key.
        m_service.clearRequests();
        QVERIFY(click(530, 117));
        QTRY_VERIFY_WITH_TIMEOUT(m_service.requestLines().contains("POST /api/recordings"), 30000);
        QTest::qWait(5000); // the length of the recording
        test::saveScreenshot(test::grabScreen(QRect(0, 0, 1280, 720)), "e2e-recording");
        QVERIFY(test::xdotool({"key", "ctrl+alt+shift+r"}));
        QString link;
        QTRY_VERIFY_WITH_TIMEOUT(
            (link = run("xclip", {"-o", "-selection", "clipboard"}, 5000)).startsWith("http"), 20000);
        const QString id = QUrl(link).path().section('/', -1);
        QTRY_COMPARE_WITH_TIMEOUT(m_service.recording(id, account->token).json()["state"].toString(),
                                  QString("finished"), 60000);
        const double duration = m_service.recording(id, account->token).json()["duration"].toDouble();
        QVERIFY2(duration > 4 && duration < 12, qPrintable(QString::number(duration)));

        // Quit and start again: signed in from the keyring.
        stopApp();
        startApp();
        QTRY_VERIFY_WITH_TIMEOUT(showsNewRecording(), 20000);
        test::saveScreenshot(window(), "e2e-restarted");
    }
};

// The desktop with a window manager and a tray, then the test's own bus with the keyring.
int main(int argc, char** argv) {
    tamsel::test::DesktopOptions options{.trayHost = true};
    tamsel::test::Desktop desktop;
    tamsel::test::Keyring ring;
    keyring = &ring;
    tamsel::test::startDesktop(desktop, options, &ring);
    QApplication app(argc, argv);
    TestSignInEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sign_in_end_to_end.moc"
