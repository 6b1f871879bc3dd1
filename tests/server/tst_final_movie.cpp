// The viewers' movie: a completed recording's fragmented MP4 becomes a progressive one with its
// index first, through real HTTP to the service; a failure or a stop leaves the movie as it was;
// a step cut short by a crash is made again at the next start, and no half-written movie is
// ever served. The players' view of it is in final_movie_check.py.

#include "media.h"
#include "server_fixture.h"
#include "store/final_movie.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

using namespace tamsel;
using namespace tamsel::server_test;

namespace {

constexpr qint64 mib5 = 5242880;

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int mode(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

QList<QByteArray> boxTypes(const QByteArray& movie) {
    QList<QByteArray> types;
    for (const auto& box : test::topLevelBoxes(movie))
        types << box.type;
    return types;
}

} // namespace

class TestFinalMovie : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_movie; // the recorder's kind of movie: fragmented, a fragment a second
    double m_duration = 0;

    // Uploads m_movie as the parts of a new recording of `token`; returns its id.
    QString upload(ServiceFixture& fixture, const QString& token) {
        const QString id = fixture.startRecording(token);
        for (qint64 at = 0, n = 1; at < m_movie.size(); at += mib5, ++n)
            if (fixture.putPart(token, id, int(n), m_movie.mid(at, mib5)).status != 200)
                return {};
        return id;
    }
    int partCount() const { return int((m_movie.size() + mib5 - 1) / mib5); }

    // The served movie is the viewers' one: index first, no fragments, the true length.
    void checkServed(ServiceFixture& fixture, const QString& id) {
        const auto served = fixture.http().send("GET", "/r/" + id + "/video.mp4");
        QCOMPARE(served.status, 200);
        const auto types = boxTypes(served.body);
        QVERIFY2(types.size() >= 3 && types[0] == "ftyp" && types[1] == "moov" && types.contains("mdat"),
                 types.join(' ').constData());
        QVERIFY(!types.contains("moof"));
        const QString path = m_dir.filePath("served.mp4");
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(served.body) == served.body.size());
        out.close();
        QVERIFY2(qAbs(test::probedDuration(path) - m_duration) <= 1.0 / 30,
                 qPrintable(QString::number(test::probedDuration(path))));
        QCOMPARE(storedFiles(fixture.dataDir(), id), QStringList{"movie.mp4"});
        if (!onScaleBackends())
            QCOMPARE(mode(fixture.dataDir() + "/recordings/" + id + "/movie.mp4"), 0600);
        const auto meta = fixture.http().send("GET", "/api/recordings/" + id);
        QCOMPARE(meta.json().value(u"state").toString(), QStringLiteral("finished"));
    }

private slots:
    void initTestCase() {
        if (!test::runTool("ffprobe", {"-version"}))
            QSKIP("ffmpeg is not installed");
        const QString path = m_dir.filePath("recorded.mp4");
        // A little over one part: the movie arrives in two.
        QVERIFY(test::makeFragmentedMovie(path, 4, true, "640x360", 12000));
        m_movie = readAll(path);
        QVERIFY(m_movie.size() > mib5);
        m_duration = test::probedDuration(path);
        QVERIFY(m_duration > 3.9);
    }

    // A short recording: the completion waits for the viewers' movie and answers "finished".
    void completionMakesTheViewersMovie() {
        ServiceFixture fixture;
        const QString token = fixture.newToken();
        const QString id = upload(fixture, token);
        QVERIFY(!id.isEmpty());
        const auto done = fixture.http().send("POST", "/api/recordings/" + id + "/complete",
                                              completeBody(partCount(), m_duration), bearer(token));
        QCOMPARE(done.status, 200);
        QCOMPARE(done.json().value(u"state").toString(), QStringLiteral("finished"));
        checkServed(fixture, id);
    }

    // What a crash in the middle of the step leaves: the assembled movie served, the parts, the
    // recording "processing" and a half-written temporary file. The next start tidies the file
    // away and makes the movie again; meanwhile the share link serves the assembled movie whole.
    void crashDuringTheStepIsMadeAgain() {
        ServiceFixture fixture;
        const QString token = fixture.newToken();
        const QString id = upload(fixture, token);
        QVERIFY(!id.isEmpty());
        QString halfPath;
        if (!onScaleBackends()) {
            const QString folder = fixture.dataDir() + "/recordings/" + id;
            QStringList parts;
            for (int n = 1; n <= partCount(); ++n)
                parts << folder + QStringLiteral("/part-%1").arg(n, 5, 10, QLatin1Char('0'));
            QVERIFY(server::RecordingFiles::assemble(parts, folder + "/movie.mp4"));
            halfPath = folder + "/movie.mp4.tmp-0badc0ffee00";
        } else { // the bucket's upload completed, the viewers' movie half made on the scratch disk
            const auto [status, answer] = fixture.completeUploadInBucket(id);
            QVERIFY2(status == 200, answer.constData());
            QDir().mkpath(fixture.dataDir() + "/scratch");
            halfPath = fixture.dataDir() + "/scratch/incoming-0badc0"; // a body that was on its way
        }
        QVERIFY(fixture.service().database().finishRecording(id, m_duration, partCount(), 1280, 720,
                                                             m_movie.size(), 0));
        QFile half(halfPath);
        QVERIFY(half.open(QIODevice::WriteOnly));
        half.write(m_movie.left(1000));
        half.close();

        fixture.restart();
        QVERIFY(!QFileInfo::exists(half.fileName()));
        const auto during = fixture.http().send("GET", "/r/" + id + "/video.mp4");
        QCOMPARE(during.status, 200);
        QVERIFY(during.body == m_movie || boxTypes(during.body).value(1) == "moov"); // never a half
        QVERIFY(QTest::qWaitFor(
            [&] {
                return fixture.http()
                           .send("GET", "/api/recordings/" + id)
                           .json()
                           .value(u"state")
                           .toString() == u"finished";
            },
            60'000));
        checkServed(fixture, id);
    }

    // The step fails (not a movie) or is stopped: the movie stays as it was, nothing is left beside it.
    void failureLeavesTheMovieAlone_data() {
        QTest::addColumn<bool>("movie");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("not a movie") << false << false;
        QTest::newRow("stopped") << true << true;
    }

    void failureLeavesTheMovieAlone() {
        QFETCH(bool, movie);
        QFETCH(bool, stopped);
        QTemporaryDir dir;
        const QString path = dir.filePath("movie.mp4");
        const QByteArray bytes = movie ? m_movie : randomBytes(100000);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        f.close();
        const std::atomic<bool> stop{stopped};
        const auto made = server::makeFinalMovie(path, &stop);
        QVERIFY(!made);
        QVERIFY(!made.error().description().isEmpty());
        QVERIFY(readAll(path) == bytes);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"movie.mp4"});
    }
};

QTEST_GUILESS_MAIN(TestFinalMovie)
#include "tst_final_movie.moc"
