#pragma once

// What the end-to-end tests of the application share: a throwaway home for the real `tamsel`
// (its folders, a browser stand-in that writes down the links it is asked to open) and the
// environment that starts it there, signed in to the test's service through TAMSEL_SERVER and
// TAMSEL_TOKEN or signed out.

#include "service_process.h"

#include "storage/recording_store.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace tamsel::test {

class AppHome {
public:
    // Why the end-to-end tests cannot run here (a program missing), or empty.
    static QString missing() {
        if (ServiceProcess::executable().isEmpty())
            return QStringLiteral("tamsel-server was not built");
        if (qEnvironmentVariableIsEmpty("TAMSEL_CLI_BIN"))
            return QStringLiteral("the tamsel executable is not known (TAMSEL_CLI_BIN)");
        if (QStandardPaths::findExecutable("xclip").isEmpty())
            return QStringLiteral("xclip is not installed (scripts/setup installs it)");
        return {};
    }

    // Makes the runtime folder (0700, as the session's is) and the browser stand-in.
    bool prepare() {
        if (!QDir().mkpath(path() + "/run") || !QDir().mkpath(path() + "/bin"))
            return false;
        QFile::setPermissions(path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile browser(path() + "/bin/xdg-open");
        if (!browser.open(QIODevice::WriteOnly))
            return false;
        browser.write(QString("#!/bin/sh\necho \"$1\" >> '%1/opened'\n").arg(path()).toUtf8());
        browser.close();
        return browser.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString path() const { return m_dir.path(); }
    RecordingStore store() const { return RecordingStore(path() + "/data/Tamsel/Recordings"); }
    // The folder of the recording now running, once its record is written (the event loop runs
    // meanwhile); empty when none came within `ms`.
    QString waitForRecordingFolder(int ms = 60'000) const {
        QString folder;
        (void)QTest::qWaitFor(
            [&] {
                const auto pending = store().pending();
                if (!pending.isEmpty())
                    folder = pending.first().folder;
                return !folder.isEmpty();
            },
            ms);
        return folder;
    }
    // The links the browser was asked to open, one a line.
    QString openedLinks() const {
        QFile file(path() + "/opened");
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // The environment of `tamsel` in this home, with the service's origin as the global region's;
    // signed in with `token`, signed out without one.
    QProcessEnvironment environment(const QUrl& origin, const QString& token = {}) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("QT_QUICK_BACKEND", "software");
        environment.insert("HOME", path());
        environment.insert("XDG_CONFIG_HOME", path() + "/config");
        environment.insert("XDG_DATA_HOME", path() + "/data");
        environment.insert("XDG_RUNTIME_DIR", path() + "/run");
        environment.insert("TAMSEL_GLOBAL_ORIGIN", origin.toString());
        environment.remove("TAMSEL_SERVER");
        environment.remove("TAMSEL_TOKEN");
        if (!token.isEmpty()) {
            environment.insert("TAMSEL_SERVER", origin.toString());
            environment.insert("TAMSEL_TOKEN", token);
        }
        environment.insert("PATH", path() + "/bin:" + environment.value("PATH"));
        return environment;
    }

    // Starts `tamsel` with `environment` and waits until it holds its name on the session bus;
    // null when it does not.
    static std::unique_ptr<QProcess> startOnTheBus(const QProcessEnvironment& environment) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {});
        const bool onTheBus = process->waitForStarted() &&
                              QTest::qWaitFor(
                                  [] {
                                      return QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                          QStringLiteral("app.tamsel.Tamsel"));
                                  },
                                  30000);
        if (!onTheBus && process->state() != QProcess::NotRunning)
            terminate(*process);
        return onTheBus ? std::move(process) : nullptr;
    }

    // Ends `process` as the session would at logout, and waits for it.
    static bool terminate(QProcess& process) {
        if (process.state() == QProcess::NotRunning)
            return true;
        ::kill(pid_t(process.processId()), SIGTERM);
        return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000);
    }

private:
    QTemporaryDir m_dir;
};

} // namespace tamsel::test
