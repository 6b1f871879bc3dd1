/*
 * Runs a pulseaudio daemon on a private Unix socket in a temporary folder and steers it with
 * pactl. start() sets PULSE_SERVER in this process's environment once the socket exists, and the
 * pactl children inherit it, so pactl() reaches this daemon only after start() has succeeded.
 */
#include "pulse_server.h"

#include "poll.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

namespace tamsel::test {

PulseServer::~PulseServer() {
    if (m_server)
        endProcess(*m_server, 3000);
    qunsetenv("PULSE_SERVER");
}

qint64 PulseServer::pid() const {
    // A daemon halted with SIGSTOP still counts as Running, so its id stays available for
    // continuing it.
    return m_server && m_server->state() == QProcess::Running ? m_server->processId() : 0;
}

bool PulseServer::pactl(const QStringList& arguments) const {
    // execute() gives a negative value when pactl is missing or crashes, so those count as failure
    // too.
    return QProcess::execute("pactl", arguments) == 0;
}

// The -n option skips the default startup script, so just the listed modules load, in order: each
// sink comes before the modules that name it.
bool PulseServer::start() {
    if (QStandardPaths::findExecutable("pulseaudio").isEmpty() || !m_dir.isValid())
        return false;
    const QString runtime = m_dir.filePath("runtime");
    const QString socket = runtime + "/native";
    m_server = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", m_dir.path());
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.remove("DISPLAY");
    m_server->setProcessEnvironment(env);
    m_server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server->setStandardInputFile(QProcess::nullDevice());
    m_server->setStandardOutputFile(QProcess::nullDevice());
    // Steady tones from the server itself: a client playing into a null sink was seen to stall
    // the sink's monitor on this machine.
    m_server->start("pulseaudio",
                    {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-level=error",
                     "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                     "module-null-sink sink_name=speakers rate=44100 channels=2", "-L",
                     "module-sine sink=speakers frequency=440", "-L",
                     "module-null-sink sink_name=micsink rate=48000 channels=1", "-L",
                     "module-sine sink=micsink frequency=1000", "-L",
                     "module-remap-source master=micsink.monitor source_name=mic"});
    if (!m_server->waitForStarted(5000))
        return false;
    // A started process may not have made its socket yet. The state check ends the wait early when
    // the daemon exits.
    QDeadlineTimer deadline(10'000);
    while (!QFileInfo::exists(socket) && !deadline.hasExpired() && m_server->state() == QProcess::Running)
        QThread::msleep(20);
    if (!QFileInfo::exists(socket)) {
        qWarning("pulseaudio did not start");
        return false;
    }
    m_address = "unix:" + socket;
    qputenv("PULSE_SERVER", m_address.toUtf8());
    QProcess::execute("pactl", {"set-default-sink", "speakers"});
    QProcess::execute("pactl", {"set-default-source", "mic"});
    QThread::msleep(1500);
    return true;
}

} // namespace tamsel::test
