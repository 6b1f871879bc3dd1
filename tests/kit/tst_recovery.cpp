// Recovery of recordings left in the store, against the reference service on loopback, with real
// movies made by ffmpeg (whole, cut inside a fragment, or from a writer killed with SIGKILL).

#include "files.h"
#include "media.h"
#include "media/limits.h"
#include "media/movie_file.h"
#include "part_file.h"
#include "service/api.h"
#include "service_process.h"
#include "storage/recovery.h"
#include "throttled_proxy.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

#include <csignal>

using namespace tamsel;

using test::readFile;

// Runs Recovery::upload against a live service process and judges it from the outside. A test lays
// out a recording folder with folderFor, may then alter its record or movie, and calls recover. It
// then checks the result, the requests the service logged, what is left on disk and often the
// movie the service serves back. The service, the account, the store and the sample movies are
// made once in initTestCase and shared, so a test that changes the account or sets a fault relies
// on a guard or on init to undo it.
class TestRecovery : public QObject {
    Q_OBJECT

    test::ServiceProcess m_service;
    QTemporaryDir m_dir;
    // m_otherToken comes from the same service under a second sign-in. A record carrying it has
    // the right server but not the account that recover uses.
    QString m_token, m_otherToken;
    // Optional because the origin and the token exist only once the service runs; initTestCase
    // fills it before a test reads it.
    std::optional<Account> m_account;
    std::optional<RecordingStore> m_store;
    QString m_longMovie;  // 42.5 s
    QString m_shortMovie; // 4.2 s
    QString m_bigMovie;   // 14 s in three parts

    // Built afresh from m_account on each call, so it follows whatever server and token the
    // account holds at that moment.
    TamselAPI api() const { return TamselAPI(*m_account, TamselAPI::sharedSession()); }

    // A folder whose record names a recording started on the service (or `id` when given).
    QString folderFor(bool captured, const QString& movieSource, std::optional<QString> id = std::nullopt,
                      const QString& token = {}) {
        // With a given id nothing is started on the service and the address points to a host that
        // is not the service. A test can thus tell a new address in the result from the one in the
        // record.
        QString url = "https://nowhere.example/r/" + id.value_or("");
        if (!id) {
            const auto started = QCoro::waitFor(api().start("monitor", 320, 240));
            if (!started)
                qFatal("start failed");
            id = started->id;
            url = started->url;
        }
        const QString folder = *m_store->create();
        Account maker = *m_account;
        // An empty token keeps the account's own; another one makes the record belong to a
        // different sign-in on the same server.
        if (!token.isEmpty())
            maker.token = token;
        SavedRecording record(maker, *id, url, 320, 240, "monitor");
        // captured = false imitates a crash during recording: the duration is stored as 0, so
        // recovery has to find the length from the movie itself. When captured is true, the 4.2
        // matches m_shortMovie.
        record.captured = captured;
        record.duration = captured ? 4.2 : 0;
        m_store->save(record, folder);
        // An empty source leaves the folder without a movie, either because that is the case under
        // test or because the test writes its own file there.
        if (!movieSource.isEmpty())
            QFile::copy(movieSource, RecordingStore::video(folder));
        // Forgets the start request made above, so the tests can compare the log with exactly what
        // recovery sent.
        m_service.clearRequests();
        return folder;
    }

    // Waits for the coroutine to end, so a test reads as plain steps. The tiny retry delay keeps
    // tests with failing requests short.
    Result<Recovered> recover(const QString& folder, double retryDelay = 0.01) {
        return QCoro::waitFor(Recovery::upload(folder, *m_account, *m_store, retryDelay));
    }

private slots:
    void initTestCase() {
        if (test::ServiceProcess::executable().isEmpty())
            QSKIP("tamsel-server was not built");
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
        m_otherToken = m_service.newToken("Elsewhere");
        // Needs the running service: the origin and both tokens come from it.
        m_account = Account{m_service.origin(), m_token, std::nullopt};
        m_store.emplace(m_dir.path() + "/Recordings");
        m_longMovie = m_dir.filePath("long.mp4");
        m_shortMovie = m_dir.filePath("short.mp4");
        m_bigMovie = m_dir.filePath("big.mp4");
        // The extra arguments make the big movie large enough for three parts, which
        // acknowledgedPartsAreKept counts on. A skip here, in initTestCase, skips all the tests.
        if (!test::makeFragmentedMovie(m_longMovie, 42.5) || !test::makeFragmentedMovie(m_shortMovie, 4.2) ||
            !test::makeFragmentedMovie(m_bigMovie, 14, true, "640x360", 6400))
            QSKIP("ffmpeg with libx264 is not available");
    }

    // Runs before each test and each data row. Faults that serverErrorIsPassedOn did not use up
    // would otherwise hit the next upload.
    void init() { test::httpRequest("DELETE", m_service.origin().resolved(QUrl("/_test/faults"))); }

    void otherOrigin_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("message");
        QTest::newRow("another host")
            << "https://global.example"
            << "This recording belongs to global.example. Sign in there to upload it.";
        // This address has a scheme but no host, so the message has no name to show and speaks of
        // another server.
        QTest::newRow("no host") << "tamsel:nowhere"
                                 << "This recording belongs to another server. Sign in there to upload it.";
    }

    // The 401 is made on this side: the request log stays empty, so neither the movie nor the
    // token goes to a server the record does not belong to. The movie must still be there for a
    // later sign-in.
    void otherOrigin() {
        QFETCH(QString, server);
        QFETCH(QString, message);
        const QString folder = folderFor(true, m_shortMovie, "abc");
        auto record = *m_store->load(folder);
        // folderFor writes the account's server into the record, so the foreign one is put in
        // afterwards and saved back.
        record.server = QUrl(server);
        QVERIFY(m_store->save(record, folder));
        const auto result = recover(folder);
        QVERIFY(!result);
        QCOMPARE(result.error().api()->status, 401);
        QCOMPARE(result.error().description(), message);
        QVERIFY(!result.error().api()->isRetryable());
        QVERIFY(m_service.requests().isEmpty());
        QVERIFY(QFileInfo::exists(RecordingStore::video(folder)));
    }

    void crashedRecordingIsMeasuredAndSent() {
        const QString folder = folderFor(false, m_longMovie);
        // Read before the recovery, which removes the folder and the record with it.
        const QString id = m_store->load(folder)->id;
        const auto result = recover(folder);
        QVERIFY2(result, qPrintable(result ? QString() : result.error().description()));
        QCOMPARE(result->how, Recovered::How::uploaded);
        QVERIFY(!QFileInfo::exists(folder));
        const QJsonObject meta = m_service.recording(id, m_token).json();
        QCOMPARE(meta["state"].toString(), QString("finished"));
        // The record said 0, so a value near 42.5 can only have been measured from the movie.
        QVERIFY2(qAbs(meta["duration"].toDouble() - 42.5) < 0.05,
                 QByteArray::number(meta["duration"].toDouble()));
    }

    void crashedAndCutInsideAFragment() {
        const QString cut = m_dir.filePath("cut.mp4");
        // Keeps 70 % of the bytes, about 2.9 of the 4.2 s if they were spread evenly, so the file
        // most likely ends in the middle of a fragment.
        QVERIFY(test::writeFile(cut, readFile(m_shortMovie).left(readFile(m_shortMovie).size() * 7 / 10)));
        const QString folder = folderFor(false, cut);
        const QString id = m_store->load(folder)->id;
        const auto result = recover(folder);
        QVERIFY2(result && result->how == Recovered::How::uploaded, "recovery failed");

        // The service got a movie that decodes cleanly to its last whole fragment, and the
        // completion's duration is that movie's length.
        const QString served = m_dir.filePath("served.mp4");
        QVERIFY(test::writeFile(served, m_service.movie(id).body));
        QVERIFY(test::decodesCleanly(served));
        const double length = test::probedDuration(served);
        // Below 4.0 shows that the cut end is missing; at least 1.0 shows that the whole fragments
        // before it were kept.
        QVERIFY(length >= 1.0 && length < 4.0);
        QVERIFY2(qAbs(m_service.recording(id, m_token).json()["duration"].toDouble() - length) < 0.05,
                 QByteArray::number(length));
    }

    void killedWriter() {
        // A writer killed with SIGKILL in the middle of a fragment, as a crash would leave it.
        const QString folder = folderFor(false, {});
        const QString id = m_store->load(folder)->id;
        QProcess ffmpeg;
        // -re paces the writer in real time, and -t 60 keeps it busy well past the kill. A
        // keyframe every 15 frames at 30 a second starts a new fragment each half second.
        // empty_moov puts the header first, so the file can be read without a proper ending, and
        // flush_packets sends the packets to the file as they come.
        ffmpeg.start("ffmpeg", {"-v",
                                "error",
                                "-re",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc=size=320x240:rate=30",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=frequency=440:sample_rate=48000",
                                "-c:v",
                                "libx264",
                                "-preset",
                                "ultrafast",
                                "-g",
                                "15",
                                "-pix_fmt",
                                "yuv420p",
                                "-c:a",
                                "aac",
                                "-ac",
                                "1",
                                "-movflags",
                                "+frag_keyframe+empty_moov+default_base_moof",
                                "-flush_packets",
                                "1",
                                "-t",
                                "60",
                                RecordingStore::video(folder)});
        QVERIFY(ffmpeg.waitForStarted());
        QTest::qWait(3300);
        ::kill(pid_t(ffmpeg.processId()), SIGKILL);
        // Waits until the writer is really gone, so the file no longer changes when recovery opens
        // it.
        ffmpeg.waitForFinished();

        const auto result = recover(folder);
        QVERIFY2(result && result->how == Recovered::How::uploaded, "recovery failed");
        const QString served = m_dir.filePath("killed.mp4");
        QVERIFY(test::writeFile(served, m_service.movie(id).body));
        QVERIFY(test::decodesCleanly(served));
        const double length = test::probedDuration(served);
        // Much less than the 3.3 s waited, as ffmpeg's own start takes part of that time.
        QVERIFY2(length >= 1.0, QByteArray::number(length));
        QVERIFY2(qAbs(m_service.recording(id, m_token).json()["duration"].toDouble() - length) < 0.05,
                 QByteArray::number(length));
    }

    void unusableMovieIsThrownAway_data() {
        QTest::addColumn<double>("seconds"); // 0: no movie file
        QTest::newRow("0.6 s") << 0.6;
        QTest::newRow("no movie file") << 0.0;
    }

    // Throwing away counts as success, not as an error. The log must hold the delete and nothing
    // else: no part goes out before the movie is found unusable, and the empty recording does not
    // stay on the service.
    void unusableMovieIsThrownAway() {
        QFETCH(double, seconds);
        QString movie;
        if (seconds > 0) {
            movie = m_dir.filePath("tiny.mp4");
            QVERIFY(test::makeFragmentedMovie(movie, seconds));
        }
        const QString folder = folderFor(false, movie);
        const QString id = m_store->load(folder)->id;
        const auto result = recover(folder);
        QVERIFY(result);
        QCOMPARE(result->how, Recovered::How::thrownAway);
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(m_service.requestLines(), QStringList{"DELETE /api/recordings/" + id + "?forever=1"});
    }

    // A power cut can take from the disk what the service has already acknowledged: the movie
    // here is then missing or shorter than what was sent. Such a recording is completed with
    // the parts the service holds, for the length they cover, and never thrown away; a movie
    // here that is longer than what was sent is sent as usual.
    void acknowledgedPartsAreKept_data() {
        // local picks what stands at the movie's path; "none" matches no branch below and leaves
        // no file. fromService tells whether the recording must be completed from the part already
        // sent.
        QTest::addColumn<QString>("local");
        QTest::addColumn<bool>("fromService");
        QTest::newRow("movie gone") << "none" << true;
        QTest::newRow("movie of 0.6 s") << "0.6" << true;
        QTest::newRow("movie shorter than what was sent") << "half" << true;
        QTest::newRow("zeros where the sent part was") << "zeros" << true;
        QTest::newRow("movie longer than what was sent") << "whole" << false;
    }

    void acknowledgedPartsAreKept() {
        QFETCH(QString, local);
        QFETCH(bool, fromService);
        const QByteArray whole = readFile(m_bigMovie);
        const QByteArray part1 = whole.left(Limits::partBytes);
        const QString folder = folderFor(false, {});
        auto record = *m_store->load(folder);
        // What the recorder keeps: the length the first part holds whole.
        const QString prefix = m_dir.filePath("part1.mp4");
        // The length is taken from a copy of the first part, apart from the recording's folder,
        // whose movie is written further down.
        QVERIFY(test::writeFile(prefix, part1));
        const auto covered = MovieFile::repair(prefix);
        QVERIFY(covered && *covered > 2.0);
        // One entry for one part sent. Record and service must agree, so the same part is really
        // uploaded just below.
        record.parts = {*covered};
        QVERIFY(m_store->save(record, folder));
        QVERIFY(QCoro::waitFor(api().putPart(record.id, 1, test::PartFile(part1).range())));

        const QString movie = RecordingStore::video(folder);
        // The "zeros" file keeps its first 100000 bytes and is as long as the whole movie, so its
        // size alone would pass for a complete one; only its content shows the loss.
        if (local == "0.6")
            QVERIFY(test::makeFragmentedMovie(movie, 0.6));
        else if (local == "half")
            QVERIFY(test::writeFile(movie, part1.left(part1.size() / 2)));
        else if (local == "zeros")
            QVERIFY(test::writeFile(movie, part1.left(100000) + QByteArray(whole.size() - 100000, '\0')));
        else if (local == "whole")
            QVERIFY(test::writeFile(movie, whole));
        // Drops the upload made above, so a part found in the log later was sent by the recovery.
        m_service.clearRequests();

        const auto result = recover(folder);
        QVERIFY2(result, qPrintable(result ? QString() : result.error().description()));
        QCOMPARE(result->how, fromService ? Recovered::How::fromService : Recovered::How::uploaded);
        QCOMPARE(result->url, record.url);
        QVERIFY(!QFileInfo::exists(folder));
        const QStringList lines = m_service.requestLines();
        QVERIFY2(!lines.join('\n').contains("DELETE"), qPrintable(lines.join('\n')));
        QCOMPARE(lines.last(), "POST /api/recordings/" + record.id + "/complete");
        const QJsonObject meta = m_service.recording(record.id, m_token).json();
        QCOMPARE(meta["partCount"].toInt(), fromService ? 1 : 3);
        // From the service, the completion must state the length the first part holds whole, not
        // that of the full movie or of the remains on disk.
        const double expected = fromService ? *covered : test::probedDuration(m_bigMovie);
        QVERIFY2(qAbs(meta["duration"].toDouble() - expected) < 0.05,
                 QByteArray::number(meta["duration"].toDouble()));
        if (fromService)
            QVERIFY(!lines.join('\n').contains("/parts?"));
        const QString served = m_dir.filePath("held.mp4");
        QVERIFY(test::writeFile(served, m_service.movie(record.id).body));
        QVERIFY(test::decodesCleanly(served));
        // The service's movie ends with the last whole packet it holds: at most a fragment more.
        const double length = test::probedDuration(served);
        QVERIFY2(length > expected - 0.1 && length < expected + 2.1, QByteArray::number(length));
    }

    void alreadyFinishedIsLeftAsItIs() {
        // An earlier run finished the recording but died before removing the folder: nothing
        // that could contradict its completion is sent.
        const QString folder = folderFor(true, m_shortMovie);
        const auto record = *m_store->load(folder);
        const QByteArray movie = readFile(m_shortMovie);
        // Finishes the recording by hand with the values the record holds: one part, 4.2 s, 320 by
        // 240.
        QVERIFY(QCoro::waitFor(api().putPart(record.id, 1, test::PartFile(movie).range())));
        QVERIFY(QCoro::waitFor(api().complete(record.id, 4.2, 1, 320, 240)));
        m_service.clearRequests();

        const auto result = recover(folder);
        QVERIFY2(result, qPrintable(result ? QString() : result.error().description()));
        QCOMPARE(result->how, Recovered::How::finishedBefore);
        QCOMPARE(result->url, record.url);
        QVERIFY(!QFileInfo::exists(folder));
        const QStringList lines = m_service.requestLines();
        // One attempt to send the first part is enough to learn that the recording is finished. A
        // second line would mean that recovery went on to send or complete something.
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].startsWith("PUT /api/recordings/" + record.id + "/parts?part=1&"));
    }

    void goneRecordingStartsAnew_data() {
        QTest::addColumn<bool>("slowLine");
        QTest::newRow("on loopback") << false;
        // The refusal comes from the part's head while the client takes three seconds to send it.
        QTest::newRow("behind a slow line") << true;
    }

    void goneRecordingStartsAnew() {
        QFETCH(bool, slowLine);
        // A third of the movie's size as the rate gives the three seconds; the lower bound of 1
        // keeps the rate from being zero.
        test::ThrottledProxy line(m_service.port(), std::max<qint64>(1, QFileInfo(m_shortMovie).size() / 3));
        const Account direct = *m_account;
        // Puts the direct account back even when a failed check returns early; later tests would
        // otherwise talk to a proxy that no longer exists.
        const auto restore = qScopeGuard([&] { m_account = direct; });
        if (slowLine) {
            QVERIFY(line.listen());
            // Must come before folderFor, which copies the server into the record. With the direct
            // origin there, recovery would refuse the folder as belonging to another server.
            m_account->server = line.origin();
        }
        const QString folder = folderFor(true, m_shortMovie, "GoneRecording0000000000");
        const auto result = recover(folder);
        QVERIFY2(result, qPrintable(result ? QString() : result.error().description()));
        const QString url = result->url;
        QVERIFY(url.startsWith(m_service.origin().toString() + "/r/"));
        const QString newId = url.section('/', -1);
        QVERIFY(!QFileInfo::exists(folder));

        const QStringList lines = m_service.requestLines();
        // Exactly four requests: the refused part, a new recording, the part again under the new
        // id, and the completion. On the slow line too, the refusal must be understood at once and
        // not answered with repeated attempts.
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines[0].startsWith("PUT /api/recordings/GoneRecording0000000000/parts?part=1&"));
        QCOMPARE(lines[1], QString("POST /api/recordings"));
        QVERIFY(lines[2].startsWith("PUT /api/recordings/" + newId + "/parts?part=1&"));
        QCOMPARE(lines[3], "POST /api/recordings/" + newId + "/complete");
        // The service serves a stream copy of what it got: the same packets.
        const QString served = m_dir.filePath("anew.mp4");
        QVERIFY(test::writeFile(served, m_service.movie(newId).body));
        // Two empty lists would compare equal, so this makes sure that there are packets to
        // compare.
        QVERIFY(!test::packetPrints(served).isEmpty());
        QCOMPARE(test::packetPrints(served), test::packetPrints(m_shortMovie));
    }

    // The id is as unknown to the service as in the test above, but the record holds the other
    // token. Recovery must then not start a new recording under the present account; record and
    // movie stay as they were, the record byte for byte.
    void goneRecordingOfAnotherSignIn() {
        const QString folder = folderFor(true, m_shortMovie, "GoneRecording1111111111", m_otherToken);
        const QByteArray before = readFile(RecordingStore::record(folder));
        const auto result = recover(folder);
        QVERIFY(!result);
        QCOMPARE(result.error().api()->status, 403);
        QCOMPARE(result.error().description(),
                 QString("This recording was made with another sign-in, so it stays on this computer."));
        QCOMPARE(readFile(RecordingStore::record(folder)), before);
        QVERIFY(QFileInfo::exists(RecordingStore::video(folder)));
    }

    void serverErrorIsPassedOn() {
        const QString folder = folderFor(true, m_shortMovie);
        // Up to six part uploads in a row fail, so retries meet the same error and the 500 reaches
        // the caller.
        QVERIFY(m_service.fault(QJsonObject{
            {"method", "PUT"}, {"path", "/api/recordings/*/parts"}, {"status", 500}, {"times", 6}}));
        const auto result = recover(folder);
        QVERIFY(!result);
        QCOMPARE(result.error().api()->status, 500);
        // A server error does not mean that the recording is gone, so no new one may be started
        // for it.
        QVERIFY(!m_service.requestLines().contains("POST /api/recordings"));
        QVERIFY(QFileInfo::exists(RecordingStore::video(folder)));
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
