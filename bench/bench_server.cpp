// Figures of tamsel-server on loopback: part upload throughput (one recording, then two at once),
// the time and peak memory of completing a 500 MB recording, and the peak memory of a large audio
// side file. Prints figures; never passes or fails on them.
//
// Usage: bench_server [path/to/tamsel-server]   (default: ../server/tamsel-server beside this program)

#include "cpu_time.h"
#include "process_memory.h"
#include "service_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using tamsel::test::processStatusBytes;
using tamsel::test::resetPeakResident;

namespace {

// 5 MiB. It must stay a multiple of 4, because randomPart fills whole 32-bit words.
constexpr qint64 partBytes = 5242880;

double mib(qint64 bytes) {
    return double(bytes) / (1024.0 * 1024.0);
}

// HTTP/1.1 over one kept-alive socket, each request written in one go: what the service itself can
// take, without the pacing of a particular client.
class RawClient {
public:
    // Connects at once and blocks until connected, so a client made before a clock starts keeps
    // the handshake out of the timing. The waitFor calls need no event loop, which lets the class
    // work in a plain std::thread.
    RawClient(const QUrl& origin, QString token)
        : m_token(std::move(token)) {
        m_socket.connectToHost(origin.host(), quint16(origin.port()));
        m_socket.waitForConnected();
    }

    int put(const QString& path, const QByteArray& body) { return send("PUT", path, body); }

    // One request; the status, and the answer's body in `answerBody` when given.
    int send(const QByteArray& method, const QString& path, const QByteArray& body,
             QByteArray* answerBody = nullptr, const QByteArray& contentType = {}) {
        // The empty line that ends the head is always appended last; without a content type its
        // header is left out entirely.
        m_socket.write(
            method + ' ' + path.toLatin1() + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
            m_token.toLatin1() + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" +
            (contentType.isEmpty() ? QByteArray() : "Content-Type: " + contentType + "\r\n") + "\r\n");
        // write only queues the bytes; they go out while the loop below waits for the answer.
        m_socket.write(body);
        QByteArray answer;
        qsizetype headEnd = -1;
        qint64 length = -1;
        // The 30 seconds limit each wait for more data, not the whole answer.
        while (m_socket.waitForReadyRead(30000)) {
            answer += m_socket.readAll();
            // The head is searched only until its end is found; after that `length` stays fixed
            // while the body arrives.
            if (headEnd < 0 && (headEnd = answer.indexOf("\r\n\r\n")) >= 0) {
                // Header names may come in any case, so the search runs on a lowered copy, whose
                // offsets also fit the original. 15 is the length of "content-length:", and the
                // number runs from there to the end of the line. Without the header the body
                // counts as empty.
                const auto at = answer.toLower().indexOf("content-length:");
                length =
                    at < 0 ? 0
                           : answer.mid(at + 15, answer.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
            }
            // 4 is the blank line's "\r\n\r\n". The whole body has to be read, or its rest would
            // be taken for the start of the next answer on this connection.
            if (headEnd >= 0 && answer.size() >= headEnd + 4 + length)
                break;
        }
        if (answerBody)
            *answerBody = answer.mid(headEnd + 4);
        // In "HTTP/1.1 200 OK" the status is the three characters from offset 9. With no answer
        // the text is empty and the result 0, which callers comparing with 200 count as a failure.
        return answer.mid(9, 3).toInt();
    }

private:
    QTcpSocket m_socket;
    QString m_token;
};

// `clients` recordings at once, each from its own connection and thread: `parts` parts of 5 MiB
// one after another, then completion. Prints throughput, part latency and the server's peak memory.
void concurrentRecordings(const QUrl& origin, const QString& token, qint64 pid, int clients, int parts,
                          const QByteArray& part) {
    // Lowers the server's recorded peak first, so VmHWM read at the end belongs to this run and
    // not to an earlier section.
    resetPeakResident(pid);
    const qint64 before = processStatusBytes(pid, "VmRSS:");
    // Guards `latencies` only; the other values that the threads change are atomic.
    std::mutex lock;
    std::vector<double> latencies;
    std::atomic<int> failures{0};
    std::atomic<qint64> lastUploadNs{0}; // when the last part of all went in
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // The lambda captures by reference, so the threads must be joined before this function's
        // locals go away.
        threads.emplace_back([&] {
            // Built inside the thread, because a Qt socket must be used in the thread it belongs
            // to.
            RawClient raw(origin, token);
            QByteArray answer;
            if (raw.send("POST", QStringLiteral("/api/recordings"),
                         R"({"mimeType":"video/mp4","surface":"monitor","width":1920,"height":1080})",
                         &answer, "application/json") != 200) {
                // Counts as one failure and sends no parts, so the throughput below, which assumes
                // the full number, has to be read together with the failure count.
                ++failures;
                return;
            }
            const QString id = QJsonDocument::fromJson(answer).object().value(u"id").toString();
            for (int n = 1; n <= parts; ++n) {
                QElapsedTimer one;
                one.start();
                if (raw.put(QStringLiteral("/api/recordings/%1/parts?part=%2&track=screen").arg(id).arg(n),
                            part) != 200)
                    ++failures;
                // Taken before the lock, so waiting for another thread's push_back is not part of
                // the latency.
                const double ms = one.nsecsElapsed() / 1e6;
                std::lock_guard guard(lock);
                latencies.push_back(ms);
            }
            // Keeps the latest finish over the threads. A failed exchange reloads `seen`, and the
            // loop ends once a later time is stored: with 3.0 s stored, a thread at 2.5 s changes
            // nothing, one at 3.2 s replaces it.
            qint64 now = clock.nsecsElapsed(), seen = lastUploadNs.load();
            while (now > seen && !lastUploadNs.compare_exchange_weak(seen, now)) {
            }
            const QByteArray done = QJsonDocument(QJsonObject{{"duration", 60.0},
                                                              {"partCount", parts},
                                                              {"cameraPartCount", 0},
                                                              {"width", 1920},
                                                              {"height", 1080}})
                                        .toJson(QJsonDocument::Compact);
            if (raw.send("POST", QStringLiteral("/api/recordings/%1/complete").arg(id), done, nullptr,
                         "application/json") != 200)
                ++failures;
        });
    }
    // After the joins nobody else touches `latencies`, so sorting and reading it needs no lock.
    for (auto& t : threads)
        t.join();
    const double seconds = clock.nsecsElapsed() / 1e9;
    std::sort(latencies.begin(), latencies.end());
    // Picks an element of the sorted list, rounding the index down: for 160 latencies p95 is index
    // 0.95 * 159 = 151 and p50 index 79.
    auto at = [&](double q) {
        return latencies.empty() ? 0.0 : latencies[size_t(q * (latencies.size() - 1))];
    };
    // Uploads end at the last part of the slowest client, while `seconds` also includes the
    // completions; hence two throughput figures for the same data. 8 x 20 parts are 800 MiB, so 2
    // s of uploads print as 400 MiB/s.
    const double uploads = lastUploadNs.load() / 1e9;
    std::printf(
        "%2d clients x %2d parts of 5 MiB: uploads %.2f s = %.0f MiB/s, all completed after %.2f s (%.0f "
        "MiB/s); part latency p50 %.0f ms, p95 %.0f ms; server peak %.1f MiB (resident %.1f MiB before); "
        "%d failures\n",
        clients, parts, uploads, clients * parts * mib(partBytes) / uploads, seconds,
        clients * parts * mib(partBytes) / seconds, at(0.5), at(0.95), mib(processStatusBytes(pid, "VmHWM:")),
        mib(before), failures.load());
}

// `size` must be a multiple of 4: the buffer starts uninitialized and only whole 32-bit words are
// filled. Random bytes leave nothing to gain from compression.
QByteArray randomPart(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The default path is relative to this program's own folder, so it does not depend on the
    // working directory.
    const QString program =
        argc > 1 ? QString::fromLocal8Bit(argv[1])
                 : QCoreApplication::applicationDirPath() + QStringLiteral("/../server/tamsel-server");
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));

    // Declared after `dir`, so the process object is destroyed before the data folder is removed.
    QProcess server;
    // Room for the 1000 idle connections below, which time out after 10 seconds.
    const auto service = startService(
        server, program, data,
        {"--max-connections", "2000", "--max-connections-per-address", "2000", "--idle-timeout", "10"});
    if (!service) {
        std::fprintf(stderr, "bench_server: %s did not start\n", qPrintable(program));
        return 1;
    }
    const qint64 pid = server.processId();
    ServiceClient client(*service);
    // One buffer serves for the parts of nearly every section, so making random data is not timed.
    const QByteArray part = randomPart(partBytes);

    std::printf("tamsel-server on loopback, data in %s\n", qPrintable(dir.path()));

    // 1. One recording, parts one after another, as the uploader sends them.
    {
        const QString id = client.startRecording();
        const int parts = 40;
        // The server's CPU time is cumulative, so the cost of a part is the difference of two
        // readings divided by the number of parts.
        const double cpu = processCpuSeconds(pid);
        QElapsedTimer clock;
        clock.start();
        // Waiting inside the loop keeps one request in flight, so the time per part is a full
        // round trip.
        for (int n = 1; n <= parts; ++n)
            ServiceClient::wait(client.putPart(id, n, part));
        const double seconds = clock.nsecsElapsed() / 1e9;
        std::printf(
            "part upload, one recording, QNetworkAccessManager: %d parts of 5 MiB in %.2f s = %.0f MB/s "
            "(%.1f ms a part, server CPU %.1f ms a part)\n",
            parts, seconds, parts * partBytes / seconds / 1e6, seconds * 1000 / parts,
            (processCpuSeconds(pid) - cpu) * 1000 / parts);
    }

    // 1b. The same with requests written in one go on a raw socket.
    {
        const QString id = client.startRecording();
        // Connected before the clock starts, and one connection carries the 40 parts.
        RawClient raw(service->origin, service->token);
        const int parts = 40;
        const double cpu = processCpuSeconds(pid);
        QElapsedTimer clock;
        clock.start();
        for (int n = 1; n <= parts; ++n)
            raw.put(QStringLiteral("/api/recordings/%1/parts?part=%2&track=screen").arg(id).arg(n), part);
        const double seconds = clock.nsecsElapsed() / 1e9;
        std::printf(
            "  the same from a raw socket: %d parts of 5 MiB in %.2f s = %.0f MB/s (%.1f ms a part, server "
            "CPU %.1f ms a part)\n",
            parts, seconds, parts * partBytes / seconds / 1e6, seconds * 1000 / parts,
            (processCpuSeconds(pid) - cpu) * 1000 / parts);
    }

    // 2. Two recordings at once, one request in flight for each.
    {
        const QString a = client.startRecording(), b = client.startRecording();
        const int parts = 20;
        QElapsedTimer clock;
        clock.start();
        // Both requests are started before either is waited for, so they overlap. Each round lasts
        // as long as the slower of the two.
        for (int n = 1; n <= parts; ++n) {
            auto* ra = client.putPart(a, n, part);
            auto* rb = client.putPart(b, n, part);
            ServiceClient::wait(ra);
            ServiceClient::wait(rb);
        }
        const double seconds = clock.nsecsElapsed() / 1e9;
        std::printf("part upload, two recordings:  2 x %d parts in %.2f s = %.0f MB/s together\n", parts,
                    seconds, 2 * parts * partBytes / seconds / 1e6);
    }

    // 3. A recording of 500 MB: 95 whole parts and a short last one.
    {
        const qint64 total = 500'000'000;
        // Rounds up: 500,000,000 / 5,242,880 is 95.4, so 96 parts. The last one carries
        // 500,000,000 - 95 * 5,242,880 = 1,926,400 bytes.
        const int parts = int((total + partBytes - 1) / partBytes);
        const QString id = client.startRecording();
        QElapsedTimer clock;
        clock.start();
        for (int n = 1; n <= parts; ++n) {
            const qint64 size = n < parts ? partBytes : total - partBytes * (parts - 1);
            ServiceClient::wait(client.putPart(id, n, size == partBytes ? part : part.left(size)));
        }
        const double upload = clock.nsecsElapsed() / 1e9;
        // Read before the reset on the next line, which would lose the peak of the upload.
        const qint64 uploadPeak = processStatusBytes(pid, "VmHWM:");
        resetPeakResident(pid);
        // Resident size just before completion, the base against which the completion's peak is to
        // be read.
        const qint64 before = processStatusBytes(pid, "VmRSS:");
        clock.restart();
        const int status = ServiceClient::wait(client.complete(id, parts, 600));
        const double completion = clock.nsecsElapsed() / 1e9;
        const qint64 completionPeak = processStatusBytes(pid, "VmHWM:");
        std::printf("500 MB recording (%d parts):  upload %.2f s = %.0f MB/s; server peak %.1f MiB (VmHWM)\n",
                    parts, upload, total / upload / 1e6, mib(uploadPeak));
        std::printf("  completion:                 %.2f s (status %d); server resident %.1f MiB before, peak "
                    "%.1f MiB "
                    "during (VmHWM)\n",
                    completion, status, mib(before), mib(completionPeak));
    }

    // 4. A large audio side file: streamed to its file as it arrives.
    {
        const QString id = client.startRecording();
        // This buffer of 200 MB lives in the benchmark's process; the memory figures are taken
        // from the server's pid and do not include it.
        const QByteArray audio = randomPart(200'000'000);
        resetPeakResident(pid);
        const qint64 before = processStatusBytes(pid, "VmRSS:");
        QElapsedTimer clock;
        clock.start();
        const int status = ServiceClient::wait(client.start(
            "PUT", QStringLiteral("/api/recordings/%1/sidecar?kind=audio").arg(id), audio, "audio/mp4"));
        const double seconds = clock.nsecsElapsed() / 1e9;
        std::printf("audio side file of 200 MB:    %.2f s (status %d); server resident %.1f MiB before, peak "
                    "%.1f MiB "
                    "(VmHWM)\n",
                    seconds, status, mib(before), mib(processStatusBytes(pid, "VmHWM:")));
    }

    // 5. Many recordings at once.
    concurrentRecordings(service->origin, service->token, pid, 8, 20, part);
    // 32 x 5 parts are the same 160 parts, 800 MiB, as the 8 x 20 above, so the two lines differ
    // in the number of connections and not in the amount of data.
    concurrentRecordings(service->origin, service->token, pid, 32, 5, part);

    // 6. 1000 idle connections, held until their idle timeout (10 s here).
    {
        // The client ends of the connections are descriptors of this process, and a common soft
        // limit of 1024 leaves little beside 1000 sockets. The soft limit may rise only as far as
        // the hard one, hence the min.
        if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        // Each descriptor is one entry in /proc/<pid>/fd; the 2 taken off are "." and "..". A new
        // QDir is made on each call so that the listing is fresh.
        auto descriptors = [pid] { return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).count() - 2; };
        const qint64 before = processStatusBytes(pid, "VmRSS:");
        const qint64 fdsBefore = descriptors();
        // Sockets cannot be copied or moved, so the vector holds pointers. They stay open until
        // this block ends, which leaves closing to the server.
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        const QUrl origin = service->origin;
        for (int i = 0; i < 1000; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(origin.host(), quint16(origin.port()));
            idle.back()->waitForConnected(5000);
        }
        // Starts after the last connection was opened; the first ones have been idle a little
        // longer by then.
        QElapsedTimer clock;
        clock.start();
        QThread::msleep(1000); // the server takes them in
        std::printf(
            "1000 idle connections: server resident %.1f MiB (%.1f MiB before), %lld descriptors (%lld "
            "before)\n",
            mib(processStatusBytes(pid, "VmRSS:")), mib(before), qint64(descriptors()), qint64(fdsBefore));
        // Polls every 200 ms, which is also the precision of the time printed. Up to 10 extra
        // descriptors are tolerated, so others the server has opened meanwhile do not hold up the
        // loop, and 20 seconds bound it if the connections never close.
        while (clock.elapsed() < 20000 && descriptors() > fdsBefore + 10)
            QThread::msleep(200);
        std::printf(
            "  closed by the server %.1f s after they opened; %lld descriptors then, resident %.1f MiB\n",
            clock.elapsed() / 1000.0, qint64(descriptors()), mib(processStatusBytes(pid, "VmRSS:")));
    }

    // The wait makes sure the server is gone before its data folder is deleted on return.
    server.kill();
    server.waitForFinished();
    return 0;
}
