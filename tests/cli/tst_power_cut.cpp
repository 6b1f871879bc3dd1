// The machine dies while `tamsel record` runs: the recordings store lies on an ext4 disk image,
// the recorder is killed and the image copied at once (what the disk had received; the rest was
// still in the kernel's memory and is lost with the power), checked with e2fsck and mounted again,
// and `tamsel upload` finishes what is there. Also a disk that fills up while recording. Needs
// root and loop devices; runs alone (another test's sync would flush the image and hide a fault).

#include "command_run.h"
#include "files.h"
#include "media.h"
#include "media/movie_file.h"
#include "pulse_server.h"
#include "service_process.h"
#include "storage/recording_store.h"
#include "xvfb.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace tamsel;

namespace {

// Runs a system tool; its exit status, -1 when it could not run.
int tool(const QString& program, const QStringList& arguments, QString* output = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (output)
        *output =
            QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError()).trimmed();
    return process.exitCode();
}

// An ext4 file system in an image file, mounted through a loop device.
struct Disk {
    QString image;
    QString mountPoint;
    QString device;

    bool attach() {
        QString out;
        if (tool("losetup", {"-f", "--show", image}, &out) != 0)
            return false;
        device = out;
        return QDir().mkpath(mountPoint) && tool("mount", {"-t", "ext4", device, mountPoint}) == 0;
    }
    void detach() {
        if (device.isEmpty())
            return;
        tool("umount", {"-l", mountPoint});
        tool("losetup", {"-d", device});
        device.clear();
    }
};

} // namespace

class TestPowerCut : public QObject {
    Q_OBJECT

    test::Xvfb m_xvfb;
    test::PulseServer m_pulse;
    test::ServiceProcess m_service;
    QTemporaryDir m_work;
    QString m_token;
    QProcess m_screen; // a screen busy enough to fill a part in about 12 s

    QProcessEnvironment environment(const QString& dataHome) const {
        return test::signedInEnvironment(QProcessEnvironment::systemEnvironment(), m_service.origin(),
                                         m_token, dataHome);
    }

    test::CommandRun upload(const QString& dataHome) {
        QProcess process;
        process.setProcessEnvironment(environment(dataHome));
        process.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {"upload", "--json"});
        return test::finishRun(process);
    }

    // The service's movie and audio copy of `id` decode cleanly; the movie's length.
    double checkServed(const QString& id) {
        const QJsonObject metadata = m_service.recording(id, m_token).json();
        const QString movie = m_work.filePath(id + ".mp4");
        if (!test::writeFile(movie, m_service.movie(id).body) || !test::decodesCleanly(movie))
            return -1;
        const QString audioLink = metadata["links"].toObject()["audio"].toString();
        if (!audioLink.isEmpty()) {
            const QString audio = m_work.filePath(id + ".m4a");
            if (!test::writeFile(audio, test::httpRequest("GET", QUrl(audioLink)).body) ||
                !test::decodesCleanly(audio)) {
                qWarning() << "the audio copy of" << id << "does not decode cleanly";
                return -1;
            }
        }
        return test::probedDuration(movie);
    }

private slots:
    void initTestCase() {
        if (::geteuid() != 0)
            QSKIP("the power-cut test mounts disk images: it needs root (loop devices and mount)");
        QString out;
        if (tool("losetup", {"-f"}, &out) != 0 || !out.startsWith("/dev/loop"))
            QSKIP("no loop device can be had here (losetup -f fails)");
        if (tool("mkfs.ext4", {"-V"}) != 0 || tool("e2fsck", {"-V"}) != 0)
            QSKIP("e2fsprogs (mkfs.ext4, e2fsck) is not installed");
        if (test::ServiceProcess::executable().isEmpty())
            QSKIP("tamsel-server was not built");
        if (!test::Xvfb::available() || !test::runTool("ffplay", {"-version"}))
            QSKIP("Xvfb or ffplay is not installed (scripts/setup installs them)");
        QVERIFY(m_xvfb.start(QSize(1920, 1080)));
        if (!m_pulse.start())
            QSKIP("pulseaudio is not available");
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
        // Noise over the whole screen: about 4 Mbit/s of movie.
        QProcessEnvironment screen = QProcessEnvironment::systemEnvironment();
        screen.insert("SDL_AUDIODRIVER", "dummy");
        m_screen.setProcessEnvironment(screen);
        m_screen.start("ffplay", {"-loglevel", "error", "-an", "-noborder", "-left", "0", "-top", "0", "-x",
                                  "1920", "-y", "1080", "-f", "lavfi", "-i",
                                  "color=c=gray:s=1920x1080:r=30,noise=alls=60:allf=t"});
        QVERIFY(m_screen.waitForStarted());
        QTest::qWait(1000);
    }

    void cleanupTestCase() {
        if (m_screen.state() != QProcess::NotRunning) {
            m_screen.kill();
            m_screen.waitForFinished();
        }
    }

    // Power cuts at three moments of three recordings made side by side: before the first part
    // is whole, just after the service acknowledged it, and a few seconds later. Each is
    // complete to within its last fragment, and none is thrown away.
    void powerCut() {
        struct Moment {
            const char* name;
            int afterMs;    // after the link appeared
            bool afterPart; // counted from the first part's acknowledgment instead
            Disk disk;
            QString copy;
            QProcess process;
            QElapsedTimer since;
            qint64 partAt = -1;
            double recorded = -1; // seconds of recording when the power went
            double written = 0;   // of movie the program had written by then
            QString id;
        };
        Moment moments[] = {{"before the first part is whole", 4000, false},
                            {"just after the first part", 300, true},
                            {"later", 4000, true}};
        for (Moment& m : moments) {
            const QString name = QString::fromLatin1(m.name).replace(' ', '-');
            m.disk.image = m_work.filePath(name + ".img");
            m.disk.mountPoint = m_work.filePath(name);
            m.copy = m_work.filePath(name + ".copy.img");
            QVERIFY(tool("truncate", {"-s", "96M", m.disk.image}) == 0);
            QVERIFY(tool("mkfs.ext4", {"-q", "-F", m.disk.image}) == 0);
            QVERIFY(m.disk.attach());
        }
        const auto detach = qScopeGuard([&] {
            for (Moment& m : moments) {
                if (m.process.state() != QProcess::NotRunning) {
                    m.process.kill();
                    m.process.waitForFinished();
                }
                m.disk.detach();
            }
        });
        for (Moment& m : moments) {
            m.process.setProcessEnvironment(environment(m.disk.mountPoint));
            m.process.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {"record"});
        }
        // The recorder keeps the acknowledged parts in its record: that is how the test learns of
        // the first part's acknowledgment, as recovery would.
        const auto partsKept = [](const Moment& m) {
            const RecordingStore store(m.disk.mountPoint + "/Tamsel/Recordings");
            for (const auto& p : store.pending())
                if (!p.recording.parts.isEmpty())
                    return true;
            return false;
        };
        QElapsedTimer overall;
        overall.start();
        for (;;) {
            bool waiting = false;
            for (Moment& m : moments) {
                if (m.recorded >= 0)
                    continue;
                waiting = true;
                if (!m.since.isValid()) {
                    if (m.process.canReadLine()) {
                        m.since.start();
                        m.id = test::recordingId(QString::fromUtf8(m.process.readLine()).trimmed());
                    }
                    continue;
                }
                if (m.afterPart && m.partAt < 0 && partsKept(m))
                    m.partAt = m.since.elapsed();
                const qint64 from = m.afterPart ? m.partAt : 0;
                if (from < 0 || m.since.elapsed() < from + m.afterMs)
                    continue;
                // What the program has written (whole fragments), read through the kernel's cache;
                // a tenth of a second later the power goes: the program dies, and the disk keeps
                // what it had received.
                const RecordingStore store(m.disk.mountPoint + "/Tamsel/Recordings");
                const QString written = m_work.filePath(QString::fromLatin1(m.name) + ".written.mp4");
                QFile::remove(written);
                if (const auto live = store.pending();
                    !live.isEmpty() && QFile::copy(RecordingStore::video(live[0].folder), written))
                    m.written = MovieFile::repair(written).value_or(0);
                QTest::qWait(100);
                ::kill(pid_t(m.process.processId()), SIGKILL);
                m.recorded = double(m.since.elapsed()) / 1000;
                QCOMPARE(tool("cp", {"--sparse=always", m.disk.image, m.copy}), 0);
                m.process.waitForFinished();
            }
            if (!waiting)
                break;
            QVERIFY2(overall.elapsed() < 90'000, "the recordings did not reach their moments");
            QTest::qWait(20);
        }
        for (Moment& m : moments)
            m.disk.detach();

        for (Moment& m : moments) {
            qInfo("%s: cut after %.1f s (first part acknowledged after %.1f s)", m.name, m.recorded,
                  double(m.partAt) / 1000);
            // The file system of the copy is checked and mounted as at the next boot.
            QString fsck;
            const int checked = tool("e2fsck", {"-p", m.copy}, &fsck);
            QVERIFY2(checked >= 0 && checked < 4, qPrintable(fsck));
            Disk again{m.copy, m.disk.mountPoint, {}};
            QVERIFY(again.attach());
            const auto unmount = qScopeGuard([&] { again.detach(); });
            m_service.clearRequests();
            const test::CommandRun run = upload(again.mountPoint);
            QVERIFY2(run.exitCode == 0, qPrintable(m.name + (": " + run.err + run.out)));
            const QJsonArray results =
                QJsonDocument::fromJson(run.out.toUtf8()).object()["results"].toArray();
            QCOMPARE(results.size(), 1);
            QCOMPARE(results[0]["result"].toString(), QString("uploaded"));
            const QStringList requests = m_service.requestLines();
            QVERIFY2(!requests.join('\n').contains("DELETE"), qPrintable(requests.join('\n')));

            const double duration = m_service.recording(m.id, m_token).json()["duration"].toDouble();
            const double lost = m.recorded - duration;
            qInfo("%s: %.2f s written, %.2f s on the service, %.2f s lost", m.name, m.written, duration,
                  lost);
            // Everything the program had written survived the power cut: at most the fragment
            // under way is lost.
            QVERIFY2(
                m.written >= 1.0 && duration >= m.written - 0.05,
                qPrintable(QString("%1: %2 s written, %3 s kept").arg(m.name).arg(m.written).arg(duration)));
            QVERIFY2(lost <= 2.5, qPrintable(QString("%1: %2 s lost").arg(m.name).arg(lost)));
            const double served = checkServed(m.id);
            QVERIFY2(served >= 0, m.name);
            QVERIFY2(qAbs(served - duration) < 0.1,
                     qPrintable(QString("%1 vs %2").arg(served).arg(duration)));
        }
    }

    // The disk fills up while recording: the recording stops with the disk's own words, keeps
    // what was written, and `tamsel upload` sends a movie and an audio copy that decode cleanly.
    void fullDisk() {
        const QString home = m_work.filePath("full");
        QVERIFY(QDir().mkpath(home));
        QCOMPARE(tool("mount", {"-t", "tmpfs", "-o", "size=3m", "tmpfs", home}), 0);
        const auto unmount = qScopeGuard([&] { tool("umount", {"-l", home}); });

        QProcess process;
        process.setProcessEnvironment(environment(home));
        process.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {"record", "--duration", "30"});
        const test::CommandRun recorded = test::finishRun(process, 60'000);
        QCOMPARE(recorded.exitCode, 1);
        QVERIFY2(recorded.err.contains(": No space left on device. It is kept in "),
                 qPrintable(recorded.err));
        const QString id = test::recordingId(recorded.out.split('\n', Qt::SkipEmptyParts).value(0));

        // The person makes room, as the message asks, then sends what was kept (how full the disk
        // was left differs from run to run, and the upload writes the record as it goes).
        QCOMPARE(tool("mount", {"-o", "remount,size=16m", home}), 0);
        const test::CommandRun run = upload(home);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err + run.out));
        const double served = checkServed(id);
        QVERIFY2(served >= 1.0, qPrintable(QString::number(served)));
    }
};

QTEST_GUILESS_MAIN(TestPowerCut)
#include "tst_power_cut.moc"
