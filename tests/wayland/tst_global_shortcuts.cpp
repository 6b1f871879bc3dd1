// The record shortcut through the desktop portal's GlobalShortcuts interface, on the one Debian 12
// desktop that offers it: KDE Plasma's KWin (headless, its virtual backend), its global-shortcut
// service kglobalaccel, xdg-desktop-portal-kde and the desktop portal, on a private session bus.
// Plasma's pieces are not in scripts/setup (they pull in much of the desktop):
// scripts/kde-shortcuts installs them and runs this test, which otherwise skips.

#include "poll.h"

#include "controller/portal_shortcuts.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

using namespace tamsel;

namespace {

const QString kdePortal = QStringLiteral("/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde");
const QString portal = QStringLiteral("/usr/libexec/xdg-desktop-portal");

} // namespace

class TestGlobalShortcuts : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    QProcessEnvironment m_env;

    QProcess* spawn(const QString& name, const QString& program, const QStringList& arguments = {}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_env);
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(m_dir.filePath(name + ".log"));
        process->setStandardErrorFile(m_dir.filePath(name + ".log"), QIODevice::Append);
        process->start(program, arguments);
        if (!process->waitForStarted(5000))
            return nullptr;
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    QString log(const QString& name) {
        QFile file(m_dir.filePath(name + ".log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(2000)) : QString();
    }

    bool hasName(const QString& name) {
        return test::pollUntil(
            [&] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value(); },
            15'000);
    }

    // kglobalaccel's component that holds `shortcut`, by its object path; empty when none does.
    QString componentWith(const QString& shortcut) {
        const QDBusMessage all = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "allComponents"));
        const QDBusArgument list = all.arguments().value(0).value<QDBusArgument>();
        QList<QDBusObjectPath> paths;
        list >> paths;
        for (const QDBusObjectPath& path : paths) {
            const QDBusMessage names = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
                "org.kde.kglobalaccel", path.path(), "org.kde.kglobalaccel.Component", "shortcutNames"));
            if (names.arguments().value(0).toStringList().contains(shortcut))
                return path.path();
        }
        return {};
    }

private slots:
    void initTestCase() {
        for (const char* program : {"kwin_wayland", "kglobalaccel5", "dbus-daemon"})
            if (QStandardPaths::findExecutable(program).isEmpty())
                QSKIP(qPrintable(QString("%1 is not installed: scripts/kde-shortcuts installs KDE Plasma's "
                                         "pieces and runs this test")
                                     .arg(program)));
        for (const QString& program : {kdePortal, portal})
            if (!QFileInfo(program).isExecutable())
                QSKIP(qPrintable(program + " is not installed: scripts/kde-shortcuts installs it"));
        QVERIFY(m_dir.isValid());
        const QString run = m_dir.filePath("run");
        QVERIFY(QDir().mkpath(run));
        QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(QDir().mkpath(m_dir.filePath("home")));
        QVERIFY(QDir().mkpath(m_dir.filePath("services")));
        QFile config(m_dir.filePath("bus.conf"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(
            QString("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:path=%1/bus</listen>"
                    "<auth>EXTERNAL</auth><servicedir>%2</servicedir><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n")
                .arg(run, m_dir.filePath("services"))
                .toUtf8());
        config.close();

        m_env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "LD_PRELOAD"})
            m_env.remove(name);
        m_env.insert("XDG_RUNTIME_DIR", run);
        m_env.insert("HOME", m_dir.filePath("home"));
        m_env.insert("XDG_CONFIG_HOME", m_dir.filePath("home/.config"));
        m_env.insert("XDG_DATA_HOME", m_dir.filePath("home/.local/share"));
        m_env.insert("XDG_CURRENT_DESKTOP", "KDE");
        m_env.insert("XDG_SESSION_TYPE", "wayland");
        m_env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + run + "/bus");
        m_env.insert("QT_QPA_PLATFORM", "wayland");
        QVERIFY(spawn("dbus", "dbus-daemon",
                      {"--config-file=" + m_dir.filePath("bus.conf"), "--nofork", "--nopidfile"}));
        QVERIFY(test::pollUntil([&] { return QFileInfo::exists(run + "/bus"); }, 10'000));
        for (const char* name : {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP"})
            qputenv(name, m_env.value(name).toLocal8Bit());

        // KWin carries file capabilities, which a process that may gain no privileges cannot
        // start with: a copy without them runs the same.
        const QString kwin = m_dir.filePath("kwin_wayland");
        QVERIFY(QFile::copy(QStandardPaths::findExecutable("kwin_wayland"), kwin));
        m_env.insert("KWIN_COMPOSE", "Q"); // software compositing, no GPU here
        QVERIFY(spawn("kwin", kwin,
                      {"--virtual", "--no-lockscreen", "--socket", "wayland-kde", "--width", "1280",
                       "--height", "720"}));
        QVERIFY2(test::pollUntil([&] { return QFileInfo::exists(run + "/wayland-kde"); }, 15'000),
                 qPrintable(log("kwin")));
        m_env.insert("WAYLAND_DISPLAY", "wayland-kde");
        // Plasma's services are Qt 5 programs, whose Wayland platform plugin is not installed here;
        // they show nothing, so they run offscreen.
        m_env.insert("QT_QPA_PLATFORM", "offscreen");
        QVERIFY(spawn("kglobalaccel", "kglobalaccel5"));
        QVERIFY(hasName("org.kde.kglobalaccel"));
        QVERIFY(spawn("portal-kde", kdePortal));
        QVERIFY2(hasName("org.freedesktop.impl.portal.desktop.kde"), qPrintable(log("portal-kde")));
        QVERIFY(spawn("portal", portal));
        QVERIFY(hasName("org.freedesktop.portal.Desktop"));
    }

    // Either the desktop binds the shortcut, reports its keys, and a press of it (as kglobalaccel
    // delivers one) runs the action once; or it binds nothing and that is said (failed(), no
    // shortcut claimed), as KDE's backend 5.27 answers an unsandboxed application, which Debian
    // 12's portal knows no id of.
    void bindsAndFiresOrSaysItDidNot() {
        QVERIFY(PortalShortcuts::offered());
        int presses = 0;
        PortalShortcuts shortcuts;
        QSignalSpy bound(&shortcuts, &PortalShortcuts::bound);
        QSignalSpy failed(&shortcuts, &PortalShortcuts::failed);
        shortcuts.bind(
            {{"record", "Start or stop a Tamsel recording", "CTRL+ALT+SHIFT+R", [&] { ++presses; }}},
            QString());
        QVERIFY(QTest::qWaitFor([&] { return !bound.isEmpty() || !failed.isEmpty(); }, 20'000));
        if (!failed.isEmpty()) {
            qInfo("the desktop bound nothing: %s", qPrintable(failed.first().first().toString()));
            QVERIFY(!shortcuts.isBound());
            QVERIFY(!shortcuts.has("record"));
            QVERIFY(shortcuts.trigger("record").isEmpty());
            return;
        }
        QVERIFY(shortcuts.has("record"));
        qInfo("bound to %s", qPrintable(shortcuts.trigger("record")));
        QString component;
        QVERIFY(QTest::qWaitFor([&] { return !(component = componentWith("record")).isEmpty(); }, 10'000));
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall("org.kde.kglobalaccel", component,
                                                                          "org.kde.kglobalaccel.Component",
                                                                          "invokeShortcut")
                                           << QStringLiteral("record"));
        QTRY_COMPARE_WITH_TIMEOUT(presses, 1, 10'000);
    }

    void cleanupTestCase() {
        while (!m_processes.empty()) {
            test::endProcess(*m_processes.back());
            m_processes.pop_back();
        }
    }
};

QTEST_GUILESS_MAIN(TestGlobalShortcuts)

#include "tst_global_shortcuts.moc"
