// Pending uploads as the controller retries them against tamsel-server on loopback: a recording
// the service could not take (503) uploads on the next retry; one refused (another sign-in) waits
// until "Try again now"; a folder removed from under the list; what the window shows meanwhile.

#include "app_test.h"
#include "controller/app_delegate.h"
#include "files.h"
#include "home/main_window.h"
#include "look/brand.h"
#include "media.h"
#include "service_process.h"
#include "throttled_proxy.h"

#include "media/limits.h"

#include <QAction>
#include <QMenu>
#include <QRegularExpression>

#include <QScopeGuard>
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
        Account maker = account();
        if (!token.isEmpty())
            maker.token = token;
        return pendingFolder(maker, m_movie, 4.2);
    }
    // With `id` empty, a recording the service no longer has.
    QString pendingFolder(const Account& maker, const QString& movie, double duration,
                          const QString& id = {}) {
        const RecordingStore& store = m_app->store();
        const QString folder = *store.create();
        SavedRecording record(maker, id.isEmpty() ? "GoneRecording" + QString::number(qHash(folder)) : id,
                              "https://nowhere.example/r/1", 320, 240, "monitor");
        record.captured = true;
        record.duration = duration;
        store.save(record, folder);
        QFile::copy(movie, RecordingStore::video(folder));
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
        Brand::registerFonts(); // as the application does at start-up: the window's pictures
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

    // A folder whose record cannot be read is said in the window with where its movie is, never
    // retried, and left alone.
    void damagedRecordIsSaid() {
        const QString folder = *m_app->store().create();
        QVERIFY(test::writeFile(RecordingStore::record(folder), ""));
        QVERIFY(QFile::copy(m_movie, RecordingStore::video(folder)));
        const auto cleanup = qScopeGuard([&] { m_app->store().remove(folder); });
        m_app->retryPending();
        QVERIFY(m_app->uploading().isEmpty());
        m_app->sync();
        QCOMPARE(model().damaged(),
                 "A recording can't be uploaded: its record is damaged. Its movie is kept in " + folder +
                     ".");
        QCOMPARE(model().waiting(), 0);
        QVERIFY(QFileInfo::exists(RecordingStore::video(folder)));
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

    // A movie of three parts over a slow line, as a person watches it in the window and the tray
    // menu: the uploads line follows the parts the service has taken and says which part is on
    // its way, a few times a second at most, and is gone with the upload. Its bytes are only ever
    // those of whole parts taken: what has left the program is mostly in the kernel's buffers.
    void progressOverASlowLine() {
        const QString movie = m_home.filePath("large.mp4");
        if (!test::makeFragmentedMovie(movie, 8, true, "640x360", 12000))
            QSKIP("ffmpeg with libx264 is not available");
        const qint64 size = QFileInfo(movie).size();
        QVERIFY2(size > 2 * Limits::partBytes && size <= 3 * Limits::partBytes,
                 qPrintable(QString::number(size)));
        test::ThrottledProxy line(m_service.port(), 2'000'000); // 16 Mbit/s up
        QVERIFY(line.listen());
        const Account slow{line.origin(), m_token, std::nullopt};
        // A recording the service has started (one it no longer had would be answered 404 before
        // its first part has gone).
        const test::HttpAnswer started = test::httpRequest(
            "POST", m_service.origin().resolved(QUrl("/api/recordings")),
            R"({"mimeType":"video/mp4","surface":"monitor","width":640,"height":360})",
            {{"authorization", "Bearer " + m_token.toUtf8()}, {"content-type", "application/json"}});
        QCOMPARE(started.status, 200);
        const QString folder = pendingFolder(slow, movie, 8, started.json()["id"].toString());
        m_app->launch(); // the tray menu; the keyring is not there, so the test signs in itself
        m_app->setAccount(slow);
        m_app->setSources({}, {}, false);
        MainWindow& main = m_app->mainWindow();
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(main.window()));

        QSignalSpy changes(&model(), &WindowModel::transferChanged);
        QElapsedTimer clock;
        clock.start();
        m_app->retryPending();
        QCOMPARE(m_app->uploading(), QSet<QString>{folder});

        // What the window says, as often as a person could read it.
        const QRegularExpression form(QStringLiteral(
            "^Uploading 1\u2026 \u00b7 (\\d) of 3 parts \u00b7 "
            "(\\S+ \\S+) of (\\S+ \\S+)( \u00b7 sending part (\\d) of 3)?( \u00b7 Uploaded)?$"));
        QStringList taken; // the byte figures of whole parts
        for (const qint64 bytes : {qint64(0), Limits::partBytes, 2 * Limits::partBytes, size})
            taken << QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
        QStringList seen;
        bool menuChecked = false;
        while (!m_app->uploading().isEmpty() && clock.elapsed() < 180000) {
            const QString text = test::accessibleNameStarting(main.window()->contentItem(), "Uploading");
            if (!text.isEmpty() && (seen.isEmpty() || seen.last() != text)) {
                seen << text;
                const QRegularExpressionMatch parts = form.match(text);
                QVERIFY2(parts.hasMatch(), qPrintable(text));
                QVERIFY2(taken.contains(parts.captured(2)), qPrintable(text));
                if (!parts.captured(4).isEmpty())
                    QCOMPARE(parts.captured(5).toInt(), parts.captured(1).toInt() + 1);
                // Mid-way, the second part on its way: the picture, and the tray menu's line.
                if (!menuChecked && parts.captured(1) == "1" && !parts.captured(4).isEmpty()) {
                    test::saveScreenshot(
                        test::grabScreen(QRect(main.window()->position(), main.window()->size())),
                        "home-upload-progress");
                    m_app->rebuild();
                    const QRegularExpression menuLine(
                        "^Uploading 1\u2026 \u00b7 \\d of 3 parts \u00b7 .+ of .+$");
                    QPointer<QAction> item;
                    QStringList items;
                    for (QAction* action : m_app->menu()->actions()) {
                        items << action->text();
                        if (menuLine.match(action->text()).hasMatch())
                            item = action;
                    }
                    QVERIFY2(item, qPrintable(items.join(" | ")));
                    // The line follows the parts without the menu being built again, as it must
                    // while the menu is open.
                    const QString before = item->text();
                    QTRY_VERIFY_WITH_TIMEOUT(item && item->text() != before, 20000);
                    QVERIFY2(menuLine.match(item->text()).hasMatch(), qPrintable(item->text()));
                    menuChecked = true;
                }
            }
            QTest::qWait(50);
        }
        const qint64 elapsed = clock.elapsed();
        QVERIFY(m_app->uploading().isEmpty());
        QVERIFY2(!QFileInfo::exists(folder), qPrintable(m_app->failures().value(folder)));
        QVERIFY2(menuChecked, qPrintable(seen.join(" | ")));
        // Parts counted up to the whole movie, each said to be on its way first.
        QStringList counts, sending;
        for (const QString& text : seen) {
            const QRegularExpressionMatch parts = form.match(text);
            if (counts.isEmpty() || counts.last() != parts.captured(1))
                counts << parts.captured(1);
            if (!parts.captured(5).isEmpty() && !sending.contains(parts.captured(5)))
                sending << parts.captured(5);
        }
        QVERIFY2(counts.contains("1") && counts.contains("2"), qPrintable(seen.join(" | ")));
        QVERIFY2(sending.contains("2") && sending.contains("3"), qPrintable(seen.join(" | ")));
        // Throttled: the model took at most one change a quarter second, plus the syncs at the
        // start and the end.
        QVERIFY2(changes.count() <= elapsed / AppDelegate::progressIntervalMs + 4,
                 qPrintable(QStringLiteral("%1 changes in %2 ms").arg(changes.count()).arg(elapsed)));
        QCOMPARE(model().transfer(), std::nullopt);
        QCOMPARE(test::accessibleNameStarting(main.window()->contentItem(), "Uploading"), QString());
    }
};

TAMSEL_APP_TEST_MAIN(TestPending, {QSize(1280, 720)})

#include "tst_pending.moc"
