// The uploader against the reference service on loopback: parts while the movie grows, the rest
// at finish(), the retry rule and the side files, checked in the service's own request log.

#include "files.h"
#include "media.h"
#include "service/api.h"
#include "service_process.h"
#include "storage/pointer_log.h"
#include "storage/uploader.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

using namespace tamsel;

namespace {

// Deterministic bytes that differ from part to part, so a misplaced range shows.
QByteArray movieBytes(qint64 from, qint64 count) {
    // Left uninitialised because the loop below writes each byte; a count of 0 gives an empty
    // array.
    QByteArray bytes(count, Qt::Uninitialized);
    // Each byte is taken from its absolute offset in the movie, not from its place in this block.
    // A file grown in several steps therefore holds the same bytes as one written in a single go.
    for (qint64 i = 0; i < count; ++i)
        bytes[i] = char(((from + i) * 2654435761u) >> 13);
    return bytes;
}

// Appends up to the target size, so size must not be below the present length. A failed QVERIFY in
// here marks the test as failed but returns only from this helper. The file is closed on return,
// which flushes the bytes before the caller goes on to pump() or finish().
void growTo(const QString& path, qint64 size) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    const qint64 have = f.size();
    QVERIFY(f.seek(have));
    f.write(movieBytes(have, size - have));
}

using test::readFile;

// The part numbers and statuses of the PUT .../parts requests in the service's log.
QList<QPair<int, int>> partRequests(const QJsonArray& log) {
    // Attempts are kept in log order whatever their status, so a part that was retried appears
    // once per attempt.
    QList<QPair<int, int>> parts;
    for (const QJsonValue& v : log) {
        const QJsonObject r = v.toObject();
        if (r["method"] == "PUT" && r["path"].toString().endsWith("/parts")) {
            const QString query = r["query"].toString();
            // The 5 is the length of "part=". For a query that begins "part=3&", at becomes 5, the
            // next '&' is at 6, and one character, "3", is read.
            const int at = query.indexOf("part=") + 5;
            parts.append({query.mid(at, query.indexOf('&', at) - at).toInt(), r["status"].toInt()});
        }
    }
    return parts;
}

// Lists the attempted uploads of side files in log order, refused ones included. The inner
// section() takes what follows "kind=", the outer one cuts any further parameters.
QStringList sidecarKinds(const QJsonArray& log) {
    QStringList kinds;
    for (const QJsonValue& v : log) {
        const QJsonObject r = v.toObject();
        if (r["path"].toString().endsWith("/sidecar"))
            kinds << r["query"].toString().section("kind=", 1).section('&', 0, 0);
    }
    return kinds;
}

} // namespace

// One service process, one account and one store serve all the tests. Each test makes its own
// recording through newRecording(), while init() brings the service back to a running state
// without injected faults. The API and the store are optionals because they are built in
// initTestCase(), once the origin and the token are known.
class TestUploader : public QObject {
    Q_OBJECT

    test::ServiceProcess m_service;
    QTemporaryDir m_dir;
    QString m_token;
    std::optional<TamselAPI> m_api;
    std::optional<RecordingStore> m_store;

    // A recording started on the service, with its folder and record.
    struct Fixture {
        QString id;
        QString url;
        QString folder;
        QString movie;
    };
    // Besides starting the recording, this saves a record already marked as captured, with the
    // duration that completion is to report, and creates an empty movie. Failures end in qFatal
    // because QVERIFY returns without a value and cannot be used in a function that returns one.
    Fixture newRecording(double duration = 12.5) {
        const auto started = QCoro::waitFor(m_api->start("monitor", 1920, 1080));
        if (!started)
            qFatal("start failed: %s", qPrintable(started.error().description()));
        const QString folder = *m_store->create();
        SavedRecording record(m_api->account(), started->id, started->url, 1920, 1080, "monitor");
        record.duration = duration;
        record.captured = true;
        if (!m_store->save(record, folder))
            qFatal("could not save the record");
        if (!test::writeFile(RecordingStore::video(folder), {}))
            qFatal("could not create the movie file");
        // Drops the start request from the log, so that the tests count only what the uploader
        // sends.
        m_service.clearRequests();
        return {started->id, started->url, folder, RecordingStore::video(folder)};
    }

    QJsonObject metadata(const QString& id) { return m_service.recording(id, m_token).json(); }

private slots:
    // Order matters: the service must run before it can give an origin and a token, and the
    // account needs both. A skip here skips all the tests of the class.
    void initTestCase() {
        if (test::ServiceProcess::executable().isEmpty())
            QSKIP("tamsel-server was not built");
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
        QVERIFY(Account::isToken(m_token));
        m_api.emplace(Account{m_service.origin(), m_token, std::nullopt}, TamselAPI::sharedSession());
        m_store.emplace(m_dir.path() + "/Recordings");
    }

    // Runs before each test. A restart must use the same port, because the account inside m_api
    // keeps the origin it was built with. Deleting the faults keeps one test's injected errors
    // from reaching the next.
    void init() {
        if (!m_service.running())
            QVERIFY(m_service.start(m_service.port()));
        test::httpRequest("DELETE", m_service.origin().resolved(QUrl("/_test/faults")));
    }

    void partsLeaveWhileTheMovieGrows() {
        const Fixture r = newRecording();
        auto uploader = Uploader::create(*m_api, *m_store, r.folder, r.id, 0.01);
        QList<Uploader::Progress> progress;
        uploader->onProgress = [&](Uploader::Progress p) { progress << p; };

        // One byte short of a whole part of 5,242,880 bytes (5 × 1024 × 1024), so pump() must send
        // nothing.
        growTo(r.movie, 5'242'879);
        uploader->pump();
        // That nothing happens cannot be polled for, so the event loop runs for a while to give an
        // unwanted request time to show.
        QTest::qWait(300);
        QCOMPARE(uploader->partsSent(), 0);

        growTo(r.movie, 5'242'880);
        uploader->pump();
        QTRY_COMPARE_WITH_TIMEOUT(uploader->partsSent(), 1, 30000);
        growTo(r.movie, 10'485'760);
        uploader->pump();
        QTRY_COMPARE_WITH_TIMEOUT(uploader->partsSent(), 2, 30000);
        QCOMPARE(progress.last().bytesSent, 10'485'760);

        // Leaves 12,000,000 - 10,485,760 = 1,514,240 bytes after the second part.
        growTo(r.movie, 12'000'000);
        uploader->pump(); // the last part is short: it waits for finish()
        QTest::qWait(300);
        QCOMPARE(uploader->partsSent(), 2);

        // Read before finish(), because success removes the folder and the movie with it.
        const QByteArray local = readFile(r.movie);
        progress.clear();
        const auto finished = QCoro::waitFor(uploader->finish());
        QVERIFY2(finished, qPrintable(finished ? QString() : finished.error().description()));
        QCOMPARE(partRequests(m_service.requests()), (QList<QPair<int, int>>{{1, 200}, {2, 200}, {3, 200}}));
        // finish() first tells the whole movie's size, the short part counted; then that the last
        // part is under way, its bytes counted only once the service has taken it.
        QCOMPARE(progress, (QList<Uploader::Progress>{{2, 10'485'760, false, 3, 12'000'000},
                                                      {2, 10'485'760, true, 3, 12'000'000},
                                                      {3, 12'000'000, false, 3, 12'000'000}}));
        QVERIFY(!QFileInfo::exists(r.folder));

        const QJsonObject meta = metadata(r.id);
        QCOMPARE(meta["state"].toString(), QString("finished"));
        QCOMPARE(meta["partCount"].toInt(), 3);
        QCOMPARE(meta["duration"].toDouble(), 12.5);
        QCOMPARE(m_service.movie(r.id).body, local);
    }

    void minuteOfMovieWhileItGrows() {
        // A minute of 3.5 Mbit/s movie arrives as 2 s segments (here 20 times faster than life);
        // every whole part leaves while it grows, and finish() has only the rest to do.
        const QString source = m_dir.filePath("minute.mp4");
        if (!test::makeFragmentedMovie(source, 60, true, "640x360", 3500))
            QSKIP("ffmpeg with libx264 is not available");
        const QByteArray movie = readFile(source);
        const Fixture r = newRecording(60);
        QVERIFY(test::writeFile(RecordingStore::audio(r.folder), "an audio copy"));
        QVERIFY(test::writeFile(RecordingStore::poster(r.folder), "\xff\xd8 a poster \xff\xd9"));
        auto uploader = Uploader::create(*m_api, *m_store, r.folder, r.id, 0.05);
        QFile file(r.movie);
        QVERIFY(file.open(QIODevice::Append));
        // The length is the difference of two rounded offsets, so the pieces join without gap or
        // overlap. With 100 bytes, the first three would cover 0 to 3, 3 to 6 and 6 to 10.
        for (int segment = 0; segment < 30; ++segment) {
            file.write(movie.mid(movie.size() * segment / 30,
                                 movie.size() * (segment + 1) / 30 - movie.size() * segment / 30));
            // Without this, written bytes could still sit in QFile's buffer, and pump() would not
            // find them in the file.
            file.flush();
            uploader->pump();
            QTest::qWait(100);
        }
        // At 3500 kbit/s a minute is about 26,250,000 bytes, barely above five parts (26,214,400).
        // A shorter or leaner movie would fail the check below.
        const int whole = int(movie.size() / 5'242'880);
        QVERIFY(whole >= 5);
        QTRY_COMPARE_WITH_TIMEOUT(uploader->partsSent(), whole, 60000);

        // From here the log holds only the work of finish(): the short last part, the two side
        // files, then completion. There is no pointer file, hence four requests.
        m_service.clearRequests();
        QVERIFY(QCoro::waitFor(uploader->finish()));
        const QStringList lines = m_service.requestLines();
        QCOMPARE(lines.size(), 4);
        QVERIFY(
            lines[0].startsWith(QString("PUT /api/recordings/%1/parts?part=%2&").arg(r.id).arg(whole + 1)));
        QCOMPARE(lines[1], QString("PUT /api/recordings/%1/sidecar?kind=audio").arg(r.id));
        QCOMPARE(lines[2], QString("PUT /api/recordings/%1/sidecar?kind=poster").arg(r.id));
        QCOMPARE(lines[3], QString("POST /api/recordings/%1/complete").arg(r.id));
        // The service serves a stream copy of what it got: the same packets.
        const QString served = m_dir.filePath("served.mp4");
        QVERIFY(test::writeFile(served, m_service.movie(r.id).body));
        // Two empty lists would compare equal, so the served file must first prove to have
        // packets.
        QVERIFY(!test::packetPrints(served).isEmpty());
        QCOMPARE(test::packetPrints(served), test::packetPrints(source));
    }

    // The count is the size divided by 5,242,880, rounded up, but at least 1. An exact multiple
    // gets no empty part at its end, while an empty movie still sends one.
    void finishSendsWhatIsLeft_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("parts");
        QTest::newRow("empty movie: one empty part") << qint64(0) << 1;
        QTest::newRow("short movie") << qint64(100) << 1;
        QTest::newRow("exactly one part") << qint64(5'242'880) << 1;
        QTest::newRow("exactly two parts") << qint64(10'485'760) << 2;
        QTest::newRow("two and a bit") << qint64(12'000'000) << 3;
    }

    // No pump() comes first, so finish() has to send the whole movie by itself.
    void finishSendsWhatIsLeft() {
        QFETCH(qint64, size);
        QFETCH(int, parts);
        const Fixture r = newRecording();
        growTo(r.movie, size);
        const QByteArray local = readFile(r.movie);
        auto uploader = Uploader::create(*m_api, *m_store, r.folder, r.id, 0.01);
        QVERIFY(QCoro::waitFor(uploader->finish()));
        QCOMPARE(uploader->partsSent(), parts);
        QCOMPARE(partRequests(m_service.requests()).size(), parts);
        QCOMPARE(metadata(r.id)["partCount"].toInt(), parts);
        QCOMPARE(m_service.movie(r.id).body, local);
    }

    void burstOfPumpsWhileAPartIsRetried() {
        const Fixture r = newRecording();
        growTo(r.movie, 12'000'000);
        QVERIFY(m_service.fault(QJsonObject{
            {"method", "PUT"}, {"path", "/api/recordings/*/parts"}, {"status", 503}, {"times", 2}}));
        auto uploader = Uploader::create(*m_api, *m_store, r.folder, r.id, 0.05);
        // The loop never returns to the event loop, so the later calls arrive while part 1 is
        // still unanswered. They must not start a second upload of it.
        for (int i = 0; i < 10; ++i)
            uploader->pump();
        QVERIFY(QCoro::waitFor(uploader->finish()));
        // In order, one at a time, nothing skipped and nothing accepted twice.
        QCOMPARE(partRequests(m_service.requests()),
                 (QList<QPair<int, int>>{{1, 503}, {1, 503}, {1, 200}, {2, 200}, {3, 200}}));
    }

    // An upload gets six attempts in all: five 503 answers still leave one that succeeds, six use
    // them up. 429 is retried too, 404 is not. Status 0 makes the service drop the connection
    // instead of answering.
    void retryRule_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("times");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("attempts");
        QTest::newRow("503 five times, then accepted") << 503 << 5 << true << 6;
        QTest::newRow("503 six times") << 503 << 6 << false << 6;
        QTest::newRow("429 once") << 429 << 1 << true << 2;
        QTest::newRow("404 once ends it at once") << 404 << 1 << false << 1;
        QTest::newRow("connection dropped twice") << 0 << 2 << true << 3;
    }

    void retryRule() {
        QFETCH(int, status);
        QFETCH(int, times);
        QFETCH(bool, ok);
        QFETCH(int, attempts);
        const Fixture r = newRecording();
        growTo(r.movie, 100);
        QVERIFY(m_service.fault(QJsonObject{
            {"method", "PUT"}, {"path", "/api/recordings/*/parts"}, {"status", status}, {"times", times}}));
        auto uploader = Uploader::create(*m_api, *m_store, r.folder, r.id, 0.01);
        const auto finished = QCoro::waitFor(uploader->finish());
        QCOMPARE(bool(finished), ok);
        QCOMPARE(partRequests(m_service.requests()).size(), attempts);
        // Both failing rows end with an HTTP answer, so api() is set and carries the status of the
        // last attempt.
        if (!ok) {
            QCOMPARE(finished.error().api()->status, status);
            QVERIFY(QFileInfo::exists(r.movie)); // the folder stays pending
            QCOMPARE(uploader->partsSent(), 0);
        }
    }

    void serviceAwayForAWhile() {
        const Fixture r = newRecording();
        growTo(r.movie, 6'000'000);
        // Kept so that the service can come back at the origin the uploader already uses.
        const quint16 port = m_service.port();
        m_service.kill();
        auto uploader = Uploader::create(*m_api, *m_store, r.folder, r.id, 0.02);
        // The waits double from the 0.02 s given to create(): 0.02 + 0.04 + 0.08 + 0.16 + 0.32 =
        // 0.62 s, well within the wait below.
        uploader->pump(); // six refused attempts over 0.62 s, then the part stays unsent
        QTest::qWait(1500);
        QCOMPARE(uploader->partsSent(), 0);

        QVERIFY(m_service.start(port));
        // finish() takes up the part that pump() gave up on: 5,242,880 bytes, then the remaining
        // 757,120.
        const auto finished = QCoro::waitFor(uploader->finish());
        QVERIFY2(finished, qPrintable(finished ? QString() : finished.error().description()));
        QCOMPARE(metadata(r.id)["partCount"].toInt(), 2);
    }

    void sideFiles_data() {
        QTest::addColumn<QByteArray>("audio"); // "-": no file
        QTest::addColumn<QByteArray>("poster");
        QTest::addColumn<QByteArray>("pointer");
        QTest::addColumn<int>("posterStatus"); // 0: accepted
        QTest::addColumn<QStringList>("kinds");

        PointerLog log(1920, 1080);
        log.move(0.1, {10, 10}, {0, 0, 1920, 1080});
        log.move(0.2, {20, 10}, {0, 0, 1920, 1080});
        // A copy, so the click stays out of log, which serves below as the case with movement but
        // no clicks.
        PointerLog clicked = log;
        clicked.click(0.2, {20, 10}, {0, 0, 1920, 1080}, QString("Files"));
        PointerLog onePoint(1920, 1080);
        onePoint.move(0.1, {10, 10}, {0, 0, 1920, 1080});
        const QByteArray jpeg("\xff\xd8\xff\xe0 not much of a picture \xff\xd9");

        QTest::newRow("none") << QByteArray("-") << QByteArray("-") << QByteArray("-") << 0 << QStringList{};
        QTest::newRow("all") << QByteArray("m4a bytes") << jpeg << clicked.toJSON() << 0
                             << QStringList{"audio", "poster", "events", "cursor"};
        // An empty audio file is left out, yet an empty poster is sent. Two points without a click
        // give "cursor" but no "events".
        QTest::newRow("empty audio, empty poster")
            << QByteArray() << QByteArray() << log.toJSON() << 0 << QStringList{"poster", "cursor"};
        QTest::newRow("pointer.json not a log")
            << QByteArray("-") << QByteArray("-") << QByteArray("{\"points\":3}") << 0 << QStringList{};
        QTest::newRow("one point, no clicks")
            << QByteArray("-") << QByteArray("-") << onePoint.toJSON() << 0 << QStringList{};
        // The kind is expected once: a refused poster is not tried again, and the upload still
        // finishes.
        QTest::newRow("poster refused")
            << QByteArray("-") << jpeg << QByteArray("-") << 500 << QStringList{"poster"};
    }

    void sideFiles() {
        QFETCH(QByteArray, audio);
        QFETCH(QByteArray, poster);
        QFETCH(QByteArray, pointer);
        QFETCH(int, posterStatus);
        QFETCH(QStringList, kinds);
        const Fixture r = newRecording();
        growTo(r.movie, 1000);
        // "-" writes no file, whereas an empty array writes an empty one; the two cases differ.
        if (audio != "-")
            QVERIFY(test::writeFile(RecordingStore::audio(r.folder), audio));
        if (poster != "-")
            QVERIFY(test::writeFile(RecordingStore::poster(r.folder), poster));
        if (pointer != "-")
            QVERIFY(test::writeFile(RecordingStore::pointer(r.folder), pointer));
        if (posterStatus)
            QVERIFY(m_service.fault(
                QJsonObject{{"path", "/api/recordings/*/sidecar"}, {"status", posterStatus}}));

        auto uploader = Uploader::create(*m_api, *m_store, r.folder, r.id, 0.01);
        const auto finished = QCoro::waitFor(uploader->finish());
        QVERIFY2(finished, qPrintable(finished ? QString() : finished.error().description()));
        QCOMPARE(sidecarKinds(m_service.requests()), kinds);
        QVERIFY(!QFileInfo::exists(r.folder));
        QCOMPARE(metadata(r.id)["state"].toString(), QString("finished"));
    }

    // 25,000 s is stored as 21,600 s, which is six hours.
    void durationIsClamped() {
        const Fixture r = newRecording(25'000);
        growTo(r.movie, 10);
        // The temporary uploader lives until the end of the full expression, so it outlasts the
        // wait.
        QVERIFY(QCoro::waitFor(Uploader::create(*m_api, *m_store, r.folder, r.id, 0.01)->finish()));
        QCOMPARE(metadata(r.id)["duration"].toDouble(), 21600.0);
    }

    // The part and the poster are accepted and only the last step fails. The user-facing message
    // comes from the "error" field of the answer, and the local files must all remain.
    void failedCompletionKeepsTheFolder() {
        const Fixture r = newRecording();
        growTo(r.movie, 10);
        QVERIFY(test::writeFile(RecordingStore::poster(r.folder), "jpeg"));
        QVERIFY(m_service.fault(QJsonObject{{"method", "POST"},
                                            {"path", "/api/recordings/*/complete"},
                                            {"status", 400},
                                            {"body", "{\"error\":\"No.\"}"}}));
        const auto finished =
            QCoro::waitFor(Uploader::create(*m_api, *m_store, r.folder, r.id, 0.01)->finish());
        QVERIFY(!finished);
        QCOMPARE(finished.error().description(), QString("No."));
        for (const QString& path : {RecordingStore::video(r.folder), RecordingStore::poster(r.folder),
                                    RecordingStore::record(r.folder)})
            QVERIFY(QFileInfo::exists(path));
        // At least one rather than exactly one, because the store is shared and earlier failing
        // tests leave their folders in it.
        QCOMPARE(m_store->pending().size() >= 1, true);
    }

    // The movie is still there, but without its record finish() must fail before any request. The
    // empty api() shows that the error did not come from the service.
    void missingRecordSendsNothing() {
        const Fixture r = newRecording();
        QFile::remove(RecordingStore::record(r.folder));
        const auto finished =
            QCoro::waitFor(Uploader::create(*m_api, *m_store, r.folder, r.id, 0.01)->finish());
        QVERIFY(!finished);
        QVERIFY(!finished.error().api());
        QVERIFY(m_service.requests().isEmpty());
    }
};

// Runs under a core application, which provides the event loop for the waits and the network
// without needing a display.
QTEST_GUILESS_MAIN(TestUploader)
#include "tst_uploader.moc"
