#pragma once

// A private PulseAudio server for sound tests. The default output "speakers" (a null sink at 44100 Hz
// stereo) plays a steady 440 Hz tone, so its monitor is the computer's sound; the default source
// "mic" (48000 Hz mono, fed by the null sink "micsink") is a steady 1000 Hz tone. Both tones have an
// amplitude of 0.5. PULSE_SERVER points at the server while it runs.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace tamsel::test {

class PulseServer {
public:
    PulseServer() = default;
    ~PulseServer();

    // Starts the server; false (with a warning) when pulseaudio is missing or does not start.
    bool start();
    QString address() const { return m_address; }
    // The server's process id (to stop and continue it), 0 when it does not run.
    qint64 pid() const;
    // Runs pactl with `arguments` against the server; true when it succeeded.
    bool pactl(const QStringList& arguments) const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_server;
    QString m_address;
};

} // namespace tamsel::test
