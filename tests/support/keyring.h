#pragma once

// The desktop's keyring for tests: a session bus of the test's own on which nothing can be
// activated but the keyring's unlock prompt (so a keyring that is not running stays missing instead
// of being started from the system's service files), and gnome-keyring-daemon's Secret Service
// with a throwaway home, its login keyring unlocked with a password nobody needs to type.
//
// Start it before anything in the process talks to the session bus: it sets
// DBUS_SESSION_BUS_ADDRESS. The unlock prompt (gcr-prompter) opens on the DISPLAY that is set when
// the bus starts.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace tamsel::test {

class Keyring {
public:
    Keyring() = default;
    ~Keyring();
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    // Why there can be no keyring here (a program missing), or empty.
    static QString missing();

    // Starts the bus, without a keyring on it yet. False (with a warning) on failure.
    bool startBus();
    // Starts the keyring daemon with an unlocked login keyring; waits until it answers.
    bool startDaemon();
    // Stops the daemon: the bus then has no Secret Service at all.
    void stopDaemon();
    // Locks the login keyring, as a screen lock or a timeout would.
    bool lock();
    void stop();

    // The secret of the item stored with QtKeychain under `service` and `key`, read with
    // secret-tool; none when there is none or the keyring does not answer.
    std::optional<QByteArray> lookup(const QString& service, const QString& key) const;

    QString busAddress() const { return m_address; }
    // The throwaway home of the daemon (its keyrings folder lies below).
    QString home() const { return m_dir.path() + "/home"; }

private:
    QTemporaryDir m_dir;
    QProcess m_bus;
    QProcess m_daemon;
    QString m_address;
};

} // namespace tamsel::test
