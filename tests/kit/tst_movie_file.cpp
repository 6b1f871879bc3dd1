// Measuring and repairing fragmented movies cut short by a crash, on real ffmpeg output.

#include "media.h"
#include "media/movie_file.h"

#include <QFile>
#include <QTemporaryDir>

#include <QTest>
#include <cstring>

using namespace tamsel;

class TestMovieFile : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_whole;
    QByteArray m_bytes;

private slots:
    void initTestCase() {
        m_whole = m_dir.filePath("whole.mp4");
        if (!test::makeFragmentedMovie(m_whole, 4.2))
            QSKIP("ffmpeg with libx264 is not available");
        QFile f(m_whole);
        QVERIFY(f.open(QIODevice::ReadOnly));
        m_bytes = f.readAll();
    }

    void wholeMovie() {
        const auto prefix = MovieFile::playablePrefix(m_whole);
        QVERIFY(prefix);
        // Everything up to the last fragment is playable; the index at the very end is not needed.
        QVERIFY(*prefix <= m_bytes.size() && *prefix > m_bytes.size() - 1000);
        const auto seconds = MovieFile::duration(m_whole);
        QVERIFY(seconds);
        QVERIFY2(qAbs(*seconds - 4.2) < 0.1, QByteArray::number(*seconds));
    }

    void cutMovies_data() {
        QTest::addColumn<double>("fraction"); // where the crash cut the file
        for (double f : {0.2, 0.35, 0.5, 0.61, 0.77, 0.9, 0.97})
            QTest::newRow(QByteArray::number(f)) << f;
    }

    void cutMovies() {
        QFETCH(double, fraction);
        const QString path = m_dir.filePath(QString("cut-%1.mp4").arg(fraction));
        const qint64 cut = qint64(m_bytes.size() * fraction);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(m_bytes.left(cut));
        }
        const auto seconds = MovieFile::repair(path);
        QVERIFY(seconds);
        const qint64 kept = QFileInfo(path).size();
        QVERIFY(kept <= cut);
        if (*seconds < 1.0)
            return; // no whole fragment: recovery throws such a movie away
        // What is left is a clean movie whose length is what we measured, in whole fragments of 1 s.
        QVERIFY(test::decodesCleanly(path));
        const double probed = test::probedDuration(path);
        QVERIFY2(qAbs(probed - *seconds) < 0.05, qPrintable(QString("%1 vs %2").arg(probed).arg(*seconds)));
        QVERIFY2(qAbs(*seconds - qRound(*seconds)) < 0.05, QByteArray::number(*seconds));
        QVERIFY(*seconds <= 4.2 * fraction + 1.0);
        // A second repair changes nothing.
        QCOMPARE(*MovieFile::repair(path), *seconds);
        QCOMPARE(QFileInfo(path).size(), kept);
    }

    // A power cut on some file systems leaves zeros where data never reached the disk: the boxes
    // still look whole, the samples are not. The repair keeps only fragments whose samples check
    // out, so what is left decodes cleanly.
    void zeroFilledTails_data() {
        QTest::addColumn<double>("from");  // where the zeros begin, as a fraction of the file
        QTest::addColumn<qint64>("bytes"); // how many; 0: to the end
        QTest::newRow("the last tenth") << 0.9 << qint64(0);
        QTest::newRow("the last third") << 0.67 << qint64(0);
        QTest::newRow("a page inside the last fragment") << 0.95 << qint64(4096);
        QTest::newRow("a page inside an early fragment") << 0.3 << qint64(4096);
        QTest::newRow("a few bytes inside a sample") << 0.8 << qint64(3);
    }

    void zeroFilledTails() {
        QFETCH(double, from);
        QFETCH(qint64, bytes);
        QByteArray damaged = m_bytes;
        const qint64 start = qint64(damaged.size() * from);
        const qint64 length = bytes ? bytes : damaged.size() - start;
        std::memset(damaged.data() + start, 0, size_t(length));
        const QString path = m_dir.filePath(QString("zeros-%1-%2.mp4").arg(from).arg(bytes));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(damaged);
        }
        const auto seconds = MovieFile::repair(path);
        QVERIFY(seconds);
        QVERIFY(QFileInfo(path).size() <= start);
        if (*seconds >= 1.0)
            QVERIFY(test::decodesCleanly(path));
        QVERIFY2(*seconds <= 4.2 * from + 0.05, QByteArray::number(*seconds));
        QVERIFY2(*seconds >= 4.2 * from - 1.1, QByteArray::number(*seconds)); // no more than a fragment lost
    }

    void notAMovie_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("hello, this is not a movie at all");
        QTest::newRow("header cut inside moov") << QByteArray(); // filled in below
    }

    void notAMovie() {
        QFETCH(QByteArray, bytes);
        if (QByteArray(QTest::currentDataTag()).startsWith("header cut"))
            bytes = m_bytes.left(200);
        const QString path = m_dir.filePath("broken.mp4");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        QVERIFY(!MovieFile::repair(path));
        QVERIFY(!MovieFile::duration(m_dir.filePath("missing.mp4")));
    }

    void onlyTheHeader() {
        // A crash right after the initialization segment: a movie of no length, not an error
        // that would keep it pending for ever.
        const QString path = m_dir.filePath("header.mp4");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(m_bytes.left(m_bytes.indexOf("moof") - 4 + 100));
        f.close();
        const auto seconds = MovieFile::repair(path);
        QVERIFY(!seconds || *seconds < 1.0);
    }
};

QTEST_GUILESS_MAIN(TestMovieFile)
#include "tst_movie_file.moc"
