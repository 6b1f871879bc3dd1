#pragma once

// A new user of the application for a test: the folders the application keeps its settings, its
// recordings and its runtime files in, under a temporary folder of the test's own, and no account
// taken from the environment. The variables are set in this process, so the controller made here
// and the programs it starts use them.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

namespace tamsel::test {

class UserProfile {
public:
    // Points XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR at config/, data/ and run/ of the
    // profile (run/ owner-only, as the session makes it) and unsets TAMSEL_SERVER and TAMSEL_TOKEN.
    // False when the temporary folder cannot be made. Main thread, before the application starts.
    bool setUp() {
        if (!m_dir.isValid())
            return false;
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path() + "/config"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(path() + "/data"));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(path() + "/run"));
        QDir().mkpath(path() + "/run");
        QFile::setPermissions(path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qunsetenv("TAMSEL_SERVER");
        qunsetenv("TAMSEL_TOKEN");
        return true;
    }

    // The service's regions the application signs in to: TAMSEL_GLOBAL_ORIGIN, and
    // TAMSEL_EU_ORIGIN when `eu` is given.
    static void useRegions(const QUrl& global, const QUrl& eu = {}) {
        qputenv("TAMSEL_GLOBAL_ORIGIN", global.toString().toUtf8());
        if (!eu.isEmpty())
            qputenv("TAMSEL_EU_ORIGIN", eu.toString().toUtf8());
    }

    // The profile's folder; removed with the profile.
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

} // namespace tamsel::test
