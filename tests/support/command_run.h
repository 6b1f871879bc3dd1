#pragma once

// The `tamsel` command run as a user runs it, for the tests of its subcommands: signed in through
// its environment variables, its output and exit status collected when it ends.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTest>
#include <QUrl>

namespace tamsel::test {

// What a run of the command left: its exit status (-1 when it crashed or was killed), its
// standard output and its standard error.
struct CommandRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// `base` with the command signed in to the service at `origin` (as its global region) with
// `token`, and its recordings store under `dataHome` (XDG_DATA_HOME).
inline QProcessEnvironment signedInEnvironment(QProcessEnvironment base, const QUrl& origin,
                                               const QString& token, const QString& dataHome) {
    base.insert("XDG_DATA_HOME", dataHome);
    base.insert("TAMSEL_GLOBAL_ORIGIN", origin.toString());
    base.insert("TAMSEL_SERVER", origin.toString());
    base.insert("TAMSEL_TOKEN", token);
    return base;
}

// Waits (running the event loop) up to `timeoutMs` for the started `process` to end, kills it when
// it has not, and answers what it left.
inline CommandRun finishRun(QProcess& process, int timeoutMs = 120'000) {
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// The recording id at the end of a share link ".../r/{id}".
inline QString recordingId(const QString& link) {
    return link.section(QLatin1Char('/'), -1);
}

} // namespace tamsel::test
