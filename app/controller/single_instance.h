#pragma once

// One running application per user and session. The first `tamsel` to start holds a lock file and
// listens on a local socket in the user's runtime folder ($XDG_RUNTIME_DIR, owner-only); a later
// one (a second launch, or the desktop entry with a tamsel:// URL) hands its arguments over that
// socket and quits. The lock file elects one when several start at once.

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;

namespace tamsel {

class SingleInstance : public QObject {
    Q_OBJECT
public:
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
    // them; false when none answered. Blocks; needs no application object.
    bool handOver(const QStringList& arguments, int timeoutMs = 10000);
    // Stops listening and gives the lock up, so that a new instance can take over.
    void release();

    QString socketPath() const { return m_socketPath; }

signals:
    // A later launch handed its arguments over (the program's arguments after its name, as the
    // raw text received; empty for a plain launch). GUI thread.
    void received(const QStringList& arguments);

private:
    void accept();

    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace tamsel
