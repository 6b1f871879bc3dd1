#pragma once

// One running application per user and session. The first tamsel-app to start holds a lock file
// and listens on a local socket in the user's runtime folder ($XDG_RUNTIME_DIR, owner-only); a
// later launch hands its sign-in callbacks (or nothing: bring the window forward) over that socket
// and quits. The lock file elects one when several start at once.
//
// The socket is the only way a callback reaches the application: a callback carries the bearer
// token, and a program's arguments and environment can be read by every local user.

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;

namespace tamsel {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // How a hand-over ended.
    enum class HandOver {
        taken,      // the running instance took the arguments
        tooLong,    // the running instance answered, but the arguments were too long to take
        noAnswer,   // an instance took the connection but did not answer in time
        notRunning, // no instance listened before the time ran out
    };

    // The largest hand-over message in bytes (its JSON); longer arguments are refused as too long.
    static constexpr qint32 largestMessage = 64 * 1024;

    // `name` names the lock file (name.lock) and the socket (name.socket) in the runtime folder.
    explicit SingleInstance(const QString& name = QStringLiteral("app.tamsel.Tamsel"));
    ~SingleInstance() override;

    // Tries to become the running instance: true when this process now holds the lock (then call
    // listen()), false when another one does. Needs no application object; main thread.
    bool claim();
    // Starts taking arguments from later launches. False when the socket cannot be made. Needs an
    // application object; GUI thread.
    bool listen();
    // Hands `arguments` to the running instance and waits (up to `timeoutMs`) until it has taken
    // them. Arguments too long for one message are not sent: the instance is told that a launch
    // brought something too long (refusedTooLong) and the answer is tooLong. While nothing listens
    // yet, tries again every 50 ms as long as `keepTrying` (when set) says so. Blocks; needs no
    // application object.
    HandOver handOver(const QStringList& arguments, int timeoutMs = 10000,
                      const std::function<bool()>& keepTrying = {});
    // Stops listening and gives the lock up, so that a new instance can take over.
    void release();

    QString socketPath() const { return m_socketPath; }

signals:
    // A later launch handed its arguments over (as the raw text received; empty for a plain
    // launch). GUI thread.
    void received(const QStringList& arguments);
    // A later launch brought arguments too long to hand over (a sign-in link nobody would make).
    // GUI thread.
    void refusedTooLong();

private:
    void accept();

    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace tamsel
