// Pending uploads as the controller retries them against tamsel-server on loopback: a recording
// the service could not take (503) uploads on the next retry; one refused (another sign-in) waits
// until "Try again now"; a folder removed from under the list; what the window shows meanwhile.

#include "app_delegate.h"
#include "app_test.h"
#include "main_window.h"
#include "media.h"
#include "service_process.h"

#include <QSignalSpy>
#include <QTemporaryDir>

using namespace tamsel;

class TestPending : public QObject {
    Q_OBJECT

    QTemporaryDir m_home;
    test::ServiceProcess m_service;
    QString m_token;
    QString m_movie;
    std::unique_ptr<AppDelegate> m_app;

    Account account() const { return Account{m_service.origin(), m_token, std::nullopt}; }

    // A captured recording in the store whose service recording is gone (the service answers 404,
    // so recovery starts it anew), made by `token` (this sign-in by default).
    QString pendingFolder(const QString& token = {}) {
        const RecordingStore& store = m_app->store();
        const QString folder = *store.create();
        Account maker = account();
        if (!token.isEmpty())
            maker.token = token;
        SavedRecording record(maker, "GoneRecording" + QString::number(qHash(folder)),
                              "https://nowhere.example/r/1", 320, 240, "monitor");
        record.captured = true;
        record.duration = 4.2;
        store.save(record, folder);
        QFile::copy(m_movie, RecordingStore::video(folder));
        return folder;
    }

    int retried(const QString& what) { return int(m_service.requestLines().filter(what).size()); }

    void waitForJobs() { QTRY_VERIFY_WITH_TIMEOUT(m_app->uploading().isEmpty(), 120000); }

    WindowModel& model() { return m_app->mainWindow().model(); }

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        if (test::ServiceProcess::executable().isEmpty())
            QSKIP("tamsel-server was not built");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + "/config"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path() + "/data"));
        qunsetenv("TAMSEL_SERVER");
        qunsetenv("TAMSEL_TOKEN");
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
        m_movie = m_home.filePath("short.mp4");
        if (!test::makeFragmentedMovie(m_movie, 4.2))
            QSKIP("ffmpeg with libx264 is not available");
        m_app = std::make_unique<AppDelegate>();
        m_app->setAccount(account());
    }
    void cleanupTestCase() { m_app.reset(); }
    void init() {
        test::httpRequest("DELETE", m_service.origin().resolved(QUrl("/_test/faults")));
        m_service.clearRequests();
    }

    // The service is unavailable: the recording keeps waiting with the service's sentence, is not
    // refused, and the next retry (the minute's timer) uploads it.
    void unavailableThenUploaded() {
        const QString folder = pendingFolder();
        QVERIFY(m_service.fault(QJsonObject{{"method", "POST"},
                                            {"path", "/api/recordings"},
                                            {"status", 503},
                                            {"body", QJsonObject{{"error", "The service is busy."}}}}));
        QSignalSpy ended(m_app.get(), &AppDelegate::uploadEnded);
        m_app->retryPending();
        QCOMPARE(m_app->uploading().size(), 1);
        QCOMPARE(model().uploading(), 1);
        waitForJobs();
        QVERIFY(QFileInfo::exists(folder));
        QVERIFY(m_app->failures().contains(folder));
        QVERIFY(!m_app->refused().contains(folder));
        m_app->sync();
        QCOMPARE(model().waiting(), 1);
        QCOMPARE(model().failure(), m_app->failures().value(folder));
        QCOMPARE(model().uploading(), 0);

        m_app->retryPending(); // what the 60-second timer runs
        waitForJobs();
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(m_app->failures().isEmpty());
        m_app->sync();
        QCOMPARE(model().waiting(), 0);
        QCOMPARE(model().failure(), std::nullopt);
        QCOMPARE(m_app->flash(), std::optional<QString>("Uploaded"));
    }

    // Made with another sign-in and gone from the service: refused with its sentence, skipped by
    // the timer, tried again on "Try again now".
    void refusedUntilTryAgainNow() {
        const QString folder = pendingFolder(m_service.newToken("Elsewhere"));
        m_app->retryPending();
        waitForJobs();
        QVERIFY(m_app->refused().contains(folder));
        QCOMPARE(m_app->failures().value(folder),
                 "This recording was made with another sign-in, so it stays on this computer.");
        const int tries = retried("PUT /api/recordings");
        QVERIFY(tries > 0);

        m_app->retryPending();
        QVERIFY(m_app->uploading().isEmpty());
        QCOMPARE(retried("PUT /api/recordings"), tries);

        m_app->tryAgainNow();
        QCOMPARE(m_app->uploading().size(), 1);
        waitForJobs();
        QVERIFY(retried("PUT /api/recordings") > tries);
        QVERIFY(m_app->refused().contains(folder));
        m_app->sync();
        QCOMPARE(model().waiting(), 1);
        RecordingStore(m_app->store()).remove(folder);
    }

    // A folder deleted while listed (by the user, in the file browser): it is no longer counted,
    // its failure is no longer shown, and nothing tries to send it.
    void folderDeletedWhileListed() {
        const QString folder = pendingFolder(m_service.newToken("Elsewhere"));
        m_app->retryPending();
        waitForJobs();
        m_app->sync();
        QCOMPARE(model().waiting(), 1);
        QVERIFY(model().failure().has_value());

        QVERIFY(QDir(folder).removeRecursively());
        m_service.clearRequests();
        m_app->tryAgainNow();
        waitForJobs();
        m_app->sync();
        QCOMPARE(model().waiting(), 0);
        QCOMPARE(model().failure(), std::nullopt);
        QCOMPARE(m_service.requestLines(), QStringList());
    }

    // Signed out: nothing is retried and nothing waits, though the store keeps the recording.
    void signedOut() {
        const QString folder = pendingFolder();
        m_app->setAccount(std::nullopt);
        m_app->retryPending();
        QVERIFY(m_app->uploading().isEmpty());
        m_app->sync();
        QCOMPARE(model().waiting(), 0);
        QVERIFY(QFileInfo::exists(folder));
        m_app->setAccount(account());
        m_app->retryPending();
        waitForJobs();
        QVERIFY(!QFileInfo::exists(folder));
    }
};

TAMSEL_APP_TEST_MAIN(TestPending, {QSize(1280, 720)})

#include "tst_pending.moc"
