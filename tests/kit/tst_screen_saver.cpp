// Keeping the display awake while recording: the screen-saver service on a private session bus,
// played by this test, sees Inhibit with our reason and UnInhibit with its cookie; without the
// service nothing happens.

#include "capture/screen_saver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

using namespace tamsel;

// The desktop's screen saver, as far as the recorder uses it.
class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    QStringList calls; // written on the service's thread, read once the calls have ended
public slots:
    Q_SCRIPTABLE uint Inhibit(const QString& application, const QString& reason) {
        calls << "Inhibit " + application + ": " + reason;
        return 42;
    }
    Q_SCRIPTABLE void UnInhibit(uint cookie) { calls << "UnInhibit " + QString::number(cookie); }
};

class TestScreenSaver : public QObject {
    Q_OBJECT

    QProcess m_bus;

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty())
            QSKIP("dbus-daemon is not installed");
        m_bus.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
        QVERIFY(m_bus.waitForStarted() && m_bus.waitForReadyRead(10'000));
        // Before the first use of the session bus in this process.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.readLine().trimmed());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void cleanupTestCase() {
        m_bus.kill();
        m_bus.waitForFinished();
    }

    void withoutTheServiceNothingHappens() {
        ScreenSaverInhibit inhibit;
        QVERIFY(!inhibit.active());
    }

    void inhibitsWhileItLives() {
        // The service lives on its own connection, as another program's would.
        QDBusConnection desktop =
            QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), "desktop");
        // On a thread of its own: the inhibit waits for the answer without running this one's loop.
        QThread thread;
        thread.start();
        FakeScreenSaver saver;
        saver.moveToThread(&thread);
        QVERIFY(desktop.registerObject("/org/freedesktop/ScreenSaver", &saver,
                                       QDBusConnection::ExportScriptableSlots));
        QVERIFY(desktop.registerService("org.freedesktop.ScreenSaver"));
        {
            ScreenSaverInhibit inhibit;
            QVERIFY(inhibit.active());
            QCOMPARE(saver.calls, QStringList{"Inhibit Tamsel: Recording the screen"});
        }
        QTRY_COMPARE(saver.calls.size(), 2);
        QCOMPARE(saver.calls[1], QString("UnInhibit 42"));
        desktop.unregisterService("org.freedesktop.ScreenSaver");
        desktop.unregisterObject("/org/freedesktop/ScreenSaver");
        QDBusConnection::disconnectFromBus("desktop");
        thread.quit();
        thread.wait();
    }
};

QTEST_GUILESS_MAIN(TestScreenSaver)
#include "tst_screen_saver.moc"
