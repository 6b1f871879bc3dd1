// The running application's D-Bus interface, end to end: the real `tamsel` on a desktop with a
// window manager and a session bus of the test's own, PulseAudio and tamsel-server on loopback,
// driven only over the bus (QtDBus, as any client) and by `tamsel toggle`; the clipboard read back
// with xclip, the result checked on the service.

#include "app_home.h"
#include "app_test.h"

#include "pulse_server.h"
#include "service_process.h"

#include "storage/recording_store.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>

using namespace tamsel;

namespace {

const QString service = QStringLiteral("app.tamsel.Tamsel");
const QString path = QStringLiteral("/app/tamsel/Tamsel");
const QString interface = QStringLiteral("app.tamsel.Tamsel1");

using test::output;

QString clipboard() {
    return output("xclip", {"-o", "-selection", "clipboard"}).trimmed();
}

QString idOf(const QString& link) {
    return link.section(QLatin1Char('/'), -1);
}

// A call to the application, waited for.
QDBusMessage call(const QString& method, const QVariantList& arguments = {}, int ms = 60000) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, ms);
}

// A property of the application's, read with Properties.Get.
QVariant busProperty(const QString& name) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
    message << interface << name;
    const QDBusReply<QDBusVariant> reply = QDBusConnection::sessionBus().call(message);
    if (!reply.isValid())
        qInfo("Get %s: %s", qPrintable(name), qPrintable(reply.error().message()));
    return reply.value().variant();
}

} // namespace

// What the application announces on the bus: its properties as PropertiesChanged reports them and
// its two signals.
class BusWatcher : public QObject {
    Q_OBJECT
public:
    QStringList states; // each State announced, in order
    QVariantMap last;   // the latest announced value of each property
    QList<QStringList> linksReady, uploaded;

    bool listen() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.connect(service, path, "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
                           SLOT(propertiesChanged(QString, QVariantMap, QStringList))) &&
               bus.connect(service, path, interface, "LinkReady", this, SLOT(linkReady(QString, QString))) &&
               bus.connect(service, path, interface, "Uploaded", this,
                           SLOT(uploadedSignal(QString, QString)));
    }
    void clear() {
        states.clear();
        last.clear();
        linksReady.clear();
        uploaded.clear();
    }

public slots:
    void propertiesChanged(const QString& name, const QVariantMap& changed, const QStringList&) {
        if (name != interface)
            return;
        for (auto it = changed.begin(); it != changed.end(); ++it)
            last[it.key()] = it.value();
        if (changed.contains("State"))
            states << changed["State"].toString();
    }
    void linkReady(const QString& id, const QString& link) { linksReady.append({id, link}); }
    void uploadedSignal(const QString& id, const QString& link) { uploaded.append({id, link}); }
};

class TestBusInterface : public QObject {
    Q_OBJECT

    test::AppHome m_home;
    test::PulseServer m_pulse;
    test::ServiceProcess m_service;
    QString m_token;
    std::unique_ptr<QProcess> m_app;
    BusWatcher m_watcher;

    RecordingStore store() const { return m_home.store(); }
    QString openedLinks() const { return m_home.openedLinks(); }

    QProcessEnvironment environment(bool signedIn) const {
        return m_home.environment(m_service.origin(), signedIn ? m_token : QString());
    }

    // Starts the application and waits until it holds its name on the bus.
    bool launch(bool signedIn = true) {
        m_app = test::AppHome::startOnTheBus(environment(signedIn));
        return bool(m_app);
    }

    bool terminate() { return !m_app || test::AppHome::terminate(*m_app); }

    // `tamsel toggle`: its exit status and what it wrote on stderr.
    std::pair<int, QString> toggleCommand() {
        QProcess process;
        process.setProcessEnvironment(environment(true));
        process.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {"toggle"});
        if (!process.waitForFinished(30000))
            return {-1, {}};
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardError())};
    }

    bool finishedOnService(const QString& link) {
        return QTest::qWaitFor(
            [&] { return m_service.recording(idOf(link), m_token).json()["state"].toString() == "finished"; },
            60000);
    }

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        if (const QString missing = test::AppHome::missing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        if (!m_pulse.start())
            QSKIP("pulseaudio is not available");
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
        QVERIFY(m_home.prepare());
        QVERIFY(m_watcher.listen());
    }

    void init() { m_watcher.clear(); }

    void cleanupTestCase() { QVERIFY(terminate()); }

    void cleanup() {
        // The refusals' rows share one application.
        if (QTest::currentTestFunction() == QByteArrayLiteral("refusals") && !QTest::currentTestFailed())
            return;
        QVERIFY(terminate());
        m_app.reset();
        for (const auto& pending : store().pending())
            store().remove(pending.folder);
    }

    // `tamsel toggle` is the hot key: it starts a recording of the main display and stops it,
    // the link on the clipboard and, as after the hot key, opened in the browser. Without the
    // application it says so.
    void toggleFromTheCommand() {
        const auto [absentStatus, absentSays] = toggleCommand();
        QCOMPARE(absentStatus, 1);
        QVERIFY2(absentSays.contains("Tamsel is not running."), qPrintable(absentSays));

        QVERIFY(launch());
        QCOMPARE(busProperty("State").toString(), QString("idle"));
        QCOMPARE(toggleCommand().first, 0);
        QTRY_COMPARE_WITH_TIMEOUT(busProperty("State").toString(), QString("recording"), 60000);
        // The hot key's start has its countdown.
        QVERIFY2(m_watcher.states.mid(0, 2) == QStringList({"starting", "countdown"}),
                 qPrintable(m_watcher.states.join(' ')));
        QTest::qWait(2000);
        QCOMPARE(toggleCommand().first, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_watcher.linksReady.size(), 1, 20000);
        const QString link = m_watcher.linksReady[0][1];
        QTRY_COMPARE(m_watcher.states.last(), QString("idle"));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(), link, 10000);
        QCOMPARE(busProperty("LastLink").toString(), link);
        QVERIFY(finishedOnService(link));
        QTRY_VERIFY_WITH_TIMEOUT(openedLinks().contains(link), 20000);
    }

    // RecordScreen without a countdown, 5 s, Pause, Resume, Stop: the link Stop answers is the
    // clipboard's and LinkReady's; State and Elapsed follow; the upload ends with Uploaded, and
    // no browser opens for a caller.
    void recordPauseResumeStop() {
        QVERIFY(launch());
        const QDBusMessage started =
            call("RecordScreen", {QVariantMap{{"countdown", false}, {"microphone", false}}});
        QCOMPARE(started.type(), QDBusMessage::ReplyMessage);
        const QString id = started.arguments().value(0).toString();
        QVERIFY(!id.isEmpty());
        // It answers once the recording runs.
        QCOMPARE(busProperty("State").toString(), QString("recording"));
        QCOMPARE(busProperty("Recording").toString(), id);
        QTRY_COMPARE(m_watcher.states, QStringList({"starting", "recording"}));
        QCOMPARE(call("RecordScreen", {QVariantMap{}}).errorName(), QString("app.tamsel.Tamsel1.Error.Busy"));

        QTest::qWait(5000);
        QCOMPARE(call("Pause").type(), QDBusMessage::ReplyMessage);
        QCOMPARE(busProperty("State").toString(), QString("paused"));
        QTest::qWait(300); // the next tick reads the clock as it stopped
        const double pausedAt = busProperty("Elapsed").toDouble();
        QVERIFY2(pausedAt > 4 && pausedAt < 7, qPrintable(QString::number(pausedAt)));
        QTest::qWait(1500);
        QCOMPARE(busProperty("Elapsed").toDouble(), pausedAt);
        QCOMPARE(call("Pause").type(), QDBusMessage::ReplyMessage); // paused already: nothing
        QCOMPARE(call("Resume").type(), QDBusMessage::ReplyMessage);
        QCOMPARE(busProperty("State").toString(), QString("recording"));
        QTest::qWait(1000);
        QVERIFY(m_watcher.last["Elapsed"].toDouble() >= 5);

        const QDBusMessage stopped = call("Stop");
        QCOMPARE(stopped.type(), QDBusMessage::ReplyMessage);
        const QString link = stopped.arguments().value(0).toString();
        QCOMPARE(idOf(link), id);
        QTRY_COMPARE(m_watcher.linksReady.size(), 1);
        QCOMPARE(m_watcher.linksReady[0], QStringList({id, link}));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard(), link, 10000);
        QTRY_COMPARE(m_watcher.states, QStringList({"starting", "recording", "paused", "recording", "idle"}));
        QCOMPARE(busProperty("LastLink").toString(), link);
        QCOMPARE(busProperty("Recording").toString(), QString());

        QTRY_COMPARE_WITH_TIMEOUT(m_watcher.uploaded.size(), 1, 60000);
        QCOMPARE(m_watcher.uploaded[0], QStringList({id, link}));
        QVERIFY(finishedOnService(link));
        const double duration = m_service.recording(id, m_token).json()["duration"].toDouble();
        QVERIFY2(duration > 5 && duration < 9, qPrintable(QString::number(duration)));
        QTRY_COMPARE(busProperty("Uploading").toUInt(), 0u);
        QVERIFY(!openedLinks().contains(link));
    }

    // Restart throws the take away and records again at once; Discard throws it away, on the
    // service too. Neither asks.
    void restartAndDiscard() {
        QVERIFY(launch());
        const QString first = call("RecordScreen", {QVariantMap{}}).arguments().value(0).toString();
        QVERIFY(!first.isEmpty());
        QCOMPARE(call("Restart").type(), QDBusMessage::ReplyMessage);
        QString second;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto pending = store().pending();
                second = pending.size() == 1 ? pending.first().recording.id : QString();
                return !second.isEmpty() && second != first && busProperty("State").toString() == "recording";
            },
            60000));
        QTRY_COMPARE_WITH_TIMEOUT(m_service.recording(first, m_token).status, 404, 20000);

        QCOMPARE(call("Discard").type(), QDBusMessage::ReplyMessage);
        QCOMPARE(busProperty("State").toString(), QString("idle"));
        QTRY_VERIFY_WITH_TIMEOUT(store().pending().isEmpty(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(m_service.recording(second, m_token).status, 404, 20000);
        QVERIFY(m_watcher.linksReady.isEmpty());
    }

    // Refusals are named errors with a sentence; the application goes on answering.
    void refusals_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<QString>("error");
        const QString noRecording = "app.tamsel.Tamsel1.Error.NoRecording";
        const QString invalid = "org.freedesktop.DBus.Error.InvalidArgs";
        QTest::newRow("stop") << "Stop" << QVariantList() << noRecording;
        QTest::newRow("pause") << "Pause" << QVariantList() << noRecording;
        QTest::newRow("resume") << "Resume" << QVariantList() << noRecording;
        QTest::newRow("restart") << "Restart" << QVariantList() << noRecording;
        QTest::newRow("discard") << "Discard" << QVariantList() << noRecording;
        QTest::newRow("unknown option")
            << "RecordScreen" << QVariantList{QVariantMap{{"fps", 60}}} << invalid;
        QTest::newRow("option of another type")
            << "RecordScreen" << QVariantList{QVariantMap{{"countdown", "yes"}}} << invalid;
        QTest::newRow("display and window")
            << "RecordScreen" << QVariantList{QVariantMap{{"display", "1"}, {"window", 2u}}} << invalid;
        QTest::newRow("no such display")
            << "RecordScreen" << QVariantList{QVariantMap{{"display", "NOWHERE-9"}}}
            << "app.tamsel.Tamsel1.Error.Failed";
        QTest::newRow("no such window") << "RecordScreen" << QVariantList{QVariantMap{{"window", 12345u}}}
                                        << "app.tamsel.Tamsel1.Error.Failed";
        // This computer has no camera: the bubble cannot come on, and the start says why.
        QTest::newRow("camera") << "RecordScreen" << QVariantList{QVariantMap{{"camera", true}}}
                                << "app.tamsel.Tamsel1.Error.Failed";
    }
    void refusals() {
        QFETCH(QString, method);
        QFETCH(QVariantList, arguments);
        QFETCH(QString, error);
        if (QByteArray(QTest::currentDataTag()) == "camera" &&
            !QDir("/dev").entryList({"video*"}, QDir::System).isEmpty())
            QSKIP("this computer has a camera");
        if (!m_app && !launch())
            QFAIL("the application did not start");
        const QDBusMessage reply = call(method, arguments);
        QCOMPARE(reply.errorName(), error);
        QVERIFY(!reply.errorMessage().isEmpty());
        qInfo("%s: %s", qPrintable(method), qPrintable(reply.errorMessage()));
        QCOMPARE(busProperty("State").toString(), QString("idle"));
    }

    // Signed out, a recording is refused with the window's words.
    void signedOut() {
        QVERIFY(terminate());
        QVERIFY(launch(false));
        const QDBusMessage reply = call("RecordScreen", {QVariantMap{}});
        QCOMPARE(reply.errorName(), QString("app.tamsel.Tamsel1.Error.NotSignedIn"));
        QCOMPARE(reply.errorMessage(), QString("Sign in first: Open the Tamsel menu and sign in."));
    }
};

TAMSEL_APP_TEST_MAIN(TestBusInterface, {QSize(1280, 720)})

#include "tst_bus_interface.moc"
