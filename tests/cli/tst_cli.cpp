// The `tamsel` command as scripts and agents run it: the account from the environment, the
// pending list and the upload of what is waiting, against the reference service.

#include "files.h"
#include "service/api.h"
#include "service_process.h"
#include "storage/recording_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

using namespace tamsel;

namespace {

// What one finished run of the command left behind. The tests compare exit codes as well as text,
// because the command keeps them apart: 0 for success, 1 for a failed account or upload, 2 for a
// wrong argument.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

// The cases share one service, one token and one recordings folder, and Qt Test runs them in the
// order they are declared. Each case has to leave the store empty: pendingAndUpload counts exactly
// two entries and damagedRecordIsListed exactly one, so a leftover folder would fail them.
class TestCli : public QObject {
    Q_OBJECT

    test::ServiceProcess m_service;
    QTemporaryDir m_home;
    QString m_token;

    // The same folder that the command finds through XDG_DATA_HOME, which tamsel() sets to m_home.
    // If the two paths part, the command no longer sees what the tests put here.
    RecordingStore store() const { return RecordingStore(m_home.path() + "/Tamsel/Recordings"); }

    // Runs the command to its end and collects both streams. The caller's `env` is applied last,
    // so it can override anything set here.
    Run tamsel(const QStringList& args, const QMap<QString, QString>& env) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", m_home.path());
        environment.insert("TAMSEL_GLOBAL_ORIGIN", m_service.origin().toString());
        // An account in the environment of whoever runs the tests must not leak in: with one, the
        // "nothing set" row of accountErrors would be signed in.
        environment.remove("TAMSEL_SERVER");
        environment.remove("TAMSEL_TOKEN");
        for (auto it = env.begin(); it != env.end(); ++it)
            environment.insert(it.key(), it.value());
        process.setProcessEnvironment(environment);
        process.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), args);
        // Blocks for up to two minutes. QProcess buffers both channels meanwhile, so the reads
        // below get the complete output.
        process.waitForFinished(120'000);
        return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    }

    // Valid only after initTestCase has started the service and made the token. Returned by value,
    // so a case can add variables of its own, as diagnosticsOnlyWhenAsked does.
    QMap<QString, QString> signedIn() const {
        return {{"TAMSEL_SERVER", m_service.origin().toString()}, {"TAMSEL_TOKEN", m_token}};
    }

    // A captured recording of `server` in the store, started on the service when it is ours.
    QString pendingRecording(const QUrl& server) {
        // These made-up values stay for a foreign server, so no request is ever sent to it. For
        // our own server they are replaced by what the service hands out, since an upload needs a
        // recording the service knows.
        QString id = "Elsewhere00000000000000", url = "https://elsewhere.example/r/x";
        const Account account{server, m_token, std::nullopt};
        if (server == m_service.origin()) {
            const auto started =
                QCoro::waitFor(TamselAPI(account, TamselAPI::sharedSession()).start("window", 640, 480));
            id = started->id;
            url = started->url;
        }
        const QString folder = *store().create();
        SavedRecording record(account, id, url, 640, 480, "window");
        record.captured = true;
        // pendingAndUpload expects this same value back as "duration" in the JSON list.
        record.duration = 3;
        store().save(record, folder);
        test::writeFile(RecordingStore::video(folder), "a small movie");
        return folder;
    }

private slots:
    // A skip here skips every case in the class. The service has to be running before it can issue
    // a token.
    void initTestCase() {
        if (test::ServiceProcess::executable().isEmpty())
            QSKIP("tamsel-server was not built");
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
    }

    // In the server column "origin" stands for the running service's address, filled in by the
    // test. An empty server or token means that the variable is not set at all.
    void accountErrors_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("json");
        // Well formed, "ts_" and 40 hexadecimal digits, so the row that uses it fails because of
        // its server and not its token.
        const QString good = "ts_0123456789abcdef0123456789abcdef01234567";
        QTest::newRow("nothing set") << ""
                                     << ""
                                     << "Not signed in" << false;
        QTest::newRow("server only") << "origin"
                                     << ""
                                     << "Not signed in" << false;
        QTest::newRow("not a region") << "https://other.example" << good << "TAMSEL_SERVER must be" << false;
        QTest::newRow("malformed token") << "origin"
                                         << "ts_NOT-A-TOKEN-secret-value"
                                         << "TAMSEL_TOKEN is not" << false;
        QTest::newRow("malformed token, --json") << "origin"
                                                 << "ts_NOT-A-TOKEN-secret-value"
                                                 << "TAMSEL_TOKEN is not" << true;
    }

    void accountErrors() {
        QFETCH(QString, server);
        QFETCH(QString, token);
        QFETCH(QString, message);
        QFETCH(bool, json);
        if (server == "origin")
            server = m_service.origin().toString();
        QMap<QString, QString> env;
        if (!server.isEmpty())
            env["TAMSEL_SERVER"] = server;
        if (!token.isEmpty())
            env["TAMSEL_TOKEN"] = token;
        const Run run = tamsel(json ? QStringList{"upload", "--json"} : QStringList{"upload"}, env);
        QCOMPARE(run.exitCode, 1);
        // Checked in the --json row too: the message goes to stderr in both modes, and --json adds
        // the object on stdout.
        QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
        if (json) { // the error object on stdout, for scripts
            const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
            QCOMPARE(doc["result"].toString(), QString("failed"));
            QVERIFY2(doc["error"].toString().contains(message), run.out.constData());
        } else {
            QVERIFY(run.out.isEmpty());
        }
        // The guard is needed because every byte array contains the empty one, so the check would
        // fail in the rows without a token.
        if (!token.isEmpty()) // the token is never repeated
            QVERIFY(!run.err.contains(token.toUtf8()) && !run.out.contains(token.toUtf8()));
    }

    // A wrong argument is named in the usage error only when it is a plain word or option: anything
    // else may be a pasted link or token, and stderr ends up in scrollback and logs.
    void wrongArgumentsAreNotEchoed_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        const QString secret = "ts_0123456789abcdef0123456789abcdef01234567";
        QTest::newRow("a plain word") << QStringList{"recrod"} << "tamsel: unknown command recrod\n";
        QTest::newRow("a link") << QStringList{"https://x.example/#token=" + secret}
                                << "tamsel: unknown command\n";
        QTest::newRow("a token") << QStringList{secret} << "tamsel: unknown command\n";
        QTest::newRow("a plain option")
            << QStringList{"pending", "--all"} << "tamsel: unknown option --all\n";
        // The option's name is dropped along with its value, unlike the plain --all above.
        QTest::newRow("an option with a value")
            << QStringList{"record", "--token=" + secret} << "tamsel: unknown option\n";
    }

    void wrongArgumentsAreNotEchoed() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Run run = tamsel(args, {});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.startsWith(message.toUtf8()), run.err.constData());
        // Looks for a 16-digit stretch of the secret and not the whole, so an echo that is cut
        // short or lacks the "ts_" is caught as well.
        QVERIFY(!run.err.contains("0123456789abcdef") && !run.out.contains("0123456789abcdef"));
    }

    // The program writes no diagnostics unless asked: a setting it ignores is said only with
    // --verbose (or a logging rule).
    void diagnosticsOnlyWhenAsked_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("said");
        QTest::newRow("by default") << QStringList{"upload"} << QString() << false;
        QTest::newRow("--verbose") << QStringList{"upload", "--verbose"} << QString() << true;
        QTest::newRow("a logging rule") << QStringList{"upload"} << "tamsel.account.warning=true" << true;
    }

    void diagnosticsOnlyWhenAsked() {
        QFETCH(QStringList, args);
        QFETCH(QString, rules);
        QFETCH(bool, said);
        auto env = signedIn();
        env["TAMSEL_EU_ORIGIN"] = "http://eu.example"; // plain http off loopback: ignored
        // Set even when empty, which overrides logging rules inherited from the surrounding
        // environment.
        env["QT_LOGGING_RULES"] = rules;
        const Run run = tamsel(args, env);
        // The store is empty here, and an upload with nothing to send counts as success.
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err.contains("TAMSEL_EU_ORIGIN"), said);
    }

    void pendingAndUpload() {
        const QString ours = pendingRecording(m_service.origin());
        const QString theirs = pendingRecording(QUrl("https://elsewhere.example"));

        // Run without an account: listing reads only the local store.
        const Run listed = tamsel({"pending", "--json"}, {});
        QCOMPARE(listed.exitCode, 0);
        const QJsonArray items = QJsonDocument::fromJson(listed.out).array();
        QCOMPARE(items.size(), 2);
        QStringList folders;
        for (const QJsonValue& v : items) {
            folders << v["folder"].toString();
            QVERIFY(v["captured"].toBool());
            QCOMPARE(v["duration"].toDouble(), 3.0);
            QVERIFY(!v["createdAt"].toString().isEmpty());
        }
        // Membership only, so the order of the list is left open.
        QVERIFY(folders.contains(ours) && folders.contains(theirs));

        const Run uploaded = tamsel({"upload", "--json"}, signedIn());
        QCOMPARE(uploaded.exitCode, 0);
        const QJsonArray results = QJsonDocument::fromJson(uploaded.out).object()["results"].toArray();
        QCOMPARE(results.size(), 1); // the other server's recording is not ours to send
        QCOMPARE(results[0]["result"].toString(), QString("uploaded"));
        QVERIFY(results[0]["url"].toString().startsWith(m_service.origin().toString() + "/r/"));
        // A finished upload removes the local folder, while the foreign one stays until it is
        // removed below.
        QVERIFY(!QFileInfo::exists(ours));
        QVERIFY(QFileInfo::exists(theirs));
        QVERIFY(!uploaded.out.contains(m_token.toUtf8()) && !uploaded.err.contains(m_token.toUtf8()));

        store().remove(theirs);
        const Run empty = tamsel({"pending"}, {});
        QCOMPARE(empty.exitCode, 0);
        QVERIFY(empty.out.isEmpty());
    }

    // A folder whose record cannot be read is never hidden: both commands name it and where its
    // movie is, and neither touches it.
    void damagedRecordIsListed_data() {
        QTest::addColumn<QByteArray>("record"); // the bytes of recording.json; "none": no file
        // An empty value writes a recording.json of zero bytes, which is a different case from
        // "none", where the file is absent.
        QTest::newRow("empty record") << QByteArray();
        QTest::newRow("not JSON") << QByteArray("{\"server\":");
        QTest::newRow("no record") << QByteArray("none");
    }

    void damagedRecordIsListed() {
        QFETCH(QByteArray, record);
        const QString folder = *store().create();
        if (record != "none")
            test::writeFile(RecordingStore::record(folder), record);
        test::writeFile(RecordingStore::video(folder), QByteArray(14000, 'm'));
        // A failing QVERIFY returns from the function at once. The guard still removes the folder,
        // so the next row again finds exactly one entry.
        const auto cleanup = qScopeGuard([&] { store().remove(folder); });

        const Run listed = tamsel({"pending"}, {});
        QCOMPARE(listed.exitCode, 0);
        QVERIFY2(listed.out.contains("damaged  " + folder.toUtf8()), listed.out.constData());
        QVERIFY2(listed.out.contains("The movie is kept in " + RecordingStore::video(folder).toUtf8() + "."),
                 listed.out.constData());
        const Run json = tamsel({"pending", "--json"}, {});
        const QJsonArray items = QJsonDocument::fromJson(json.out).array();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0]["folder"].toString(), folder);
        QVERIFY(items[0]["damaged"].toBool());

        const Run upload = tamsel({"upload"}, signedIn());
        // The damaged folder is the only one in the store, and it alone is enough to make the
        // upload fail.
        QCOMPARE(upload.exitCode, 1);
        QVERIFY2(upload.err.contains(folder.toUtf8() + ": Its record (recording.json) cannot be read"),
                 upload.err.constData());
        // Still the 14000 bytes written above: neither command has cut or removed the movie.
        QCOMPARE(QFileInfo(RecordingStore::video(folder)).size(), 14000);
    }

    void failedUploadExitsWithOne() {
        // The service lost the recording and it was made by another sign-in: it must stay.
        const QString folder = *store().create();
        // The token differs from the one signedIn() passes, and the id was never started on this
        // service. Together they give the lost recording of another sign-in.
        SavedRecording record(Account{m_service.origin(), m_service.newToken("Other"), std::nullopt},
                              "GoneRecording2222222222", "https://x/r/gone", 640, 480, "window");
        record.captured = true;
        store().save(record, folder);
        test::writeFile(RecordingStore::video(folder), "movie");

        const Run run = tamsel({"upload"}, signedIn());
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("made with another sign-in"), run.err.constData());
        QVERIFY(QFileInfo::exists(folder));
        store().remove(folder);
    }
};

// Runs on QCoreApplication, so no display is needed, but there is still an event loop for the
// service call in pendingRecording to wait on.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
