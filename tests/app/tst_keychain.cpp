// The account in the desktop's keyring: a real gnome-keyring-daemon on the test's own session bus,
// unlocked, locked with nobody to answer its prompt, and missing altogether.

#include "account/keychain.h"
#include "app_test.h"
#include "keyring.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <qcorotask.h>

using namespace tamsel;
using namespace std::chrono_literals;

namespace {

Account account(const QString& digits, std::optional<QString> workspace = std::nullopt) {
    return Account{QUrl("https://tamsel.example"), QStringLiteral("ts_") + digits.repeated(40).left(40),
                   std::move(workspace)};
}

// Files under `dir` whose bytes contain `needle`.
QStringList filesContaining(const QString& dir, const QByteArray& needle) {
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            found << file.fileName();
    }
    return found;
}

test::Keyring* keyring = nullptr;
QTemporaryDir* home = nullptr;

} // namespace

class TestKeychain : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!test::desktopMissing().isEmpty())
            QSKIP(qPrintable(test::desktopMissing()));
        QVERIFY(keyring);
    }

    // Nothing offers the Secret Service: saving fails at once with a sentence for the user, loading
    // gives none, clearing does nothing.
    void missingKeyring() {
        const Keychain keychain;
        const auto saved = QCoro::waitFor(keychain.save(account("1")));
        QVERIFY(!saved);
        QVERIFY2(saved.error().description().contains("keyring"), qPrintable(saved.error().description()));
        QCOMPARE(QCoro::waitFor(keychain.load()), std::nullopt);
        QCoro::waitFor(keychain.clear());
    }

    // An unlocked keyring keeps one item: a second save replaces the first, clear removes it, and
    // the token is in no file of the user's home (no plain-text fallback).
    void roundTrip() {
        QVERIFY(keyring->startDaemon());
        const Keychain keychain;
        QCOMPARE(QCoro::waitFor(keychain.load()), std::nullopt);

        const Account first = account("1", QStringLiteral("Studio"));
        QVERIFY(QCoro::waitFor(keychain.save(first)));
        QCOMPARE(QCoro::waitFor(keychain.load()), first);
        const auto stored = keyring->lookup(Keychain::service(), Keychain::key());
        QVERIFY(stored);
        QCOMPARE(Account::fromJSON(*stored), first);

        const Account second = account("2");
        QVERIFY(QCoro::waitFor(keychain.save(second)));
        QCOMPARE(QCoro::waitFor(keychain.load()), second);
        QCOMPARE(filesContaining(home->path(), second.token.toUtf8()), QStringList());

        QCoro::waitFor(keychain.clear());
        QCOMPARE(QCoro::waitFor(keychain.load()), std::nullopt);
        QCOMPARE(keyring->lookup(Keychain::service(), Keychain::key()), std::nullopt);
    }

    // A locked keyring puts up its unlock prompt and nobody answers: each job gives up at its limit,
    // saving fails with a sentence that says so, loading gives none, and the application's event
    // loop keeps running meanwhile.
    void lockedKeyring() {
        const Keychain keychain(3s);
        QVERIFY(QCoro::waitFor(keychain.save(account("3"))));
        QVERIFY(keyring->lock());

        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(100);
        QElapsedTimer clock;
        clock.start();
        const auto saved = QCoro::waitFor(keychain.save(account("4")));
        const qint64 took = clock.elapsed();
        QVERIFY(!saved);
        QVERIFY2(saved.error().description().contains("keyring", Qt::CaseInsensitive),
                 qPrintable(saved.error().description()));
        QVERIFY2(took < 60000, "the save waited past its limit");
        QVERIFY(took < 1000 || ticks > 0); // the loop ran while the job waited
        QCOMPARE(QCoro::waitFor(keychain.load()), std::nullopt);
        test::saveScreenshot(test::grabScreen(QRect(0, 0, 1280, 720)), "keychain-locked");
    }

    // A locked keyring whose unlock prompt the person cancels: the save fails at once with a
    // sentence that says what to do, not the keyring's own words.
    void lockedKeyringCancelled() {
        const Keychain keychain(30s);
        QVERIFY(keyring->lock());
        auto saving = keychain.save(account("6"));
        // Every unlock prompt on the screen is cancelled with its Escape key, as a person would.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QStringList prompts =
                    test::output("xdotool", {"search", "--onlyvisible", "--name", "^Unlock Login Keyring$"})
                        .split('\n', Qt::SkipEmptyParts);
                for (const QString& prompt : prompts)
                    if (test::xdotool({"windowactivate", "--sync", prompt}))
                        test::pressKey("Escape");
                return saving.isReady();
            },
            25000));
        const auto saved = QCoro::waitFor(saving);
        QVERIFY(!saved);
        QCOMPARE(saved.error().description(),
                 QStringLiteral("The keyring is locked. Unlock it (for example in Passwords and Keys), then "
                                "sign in again."));
    }

    // The keyring goes away while the program runs: saving fails, loading gives none.
    void keyringGoesAway() {
        keyring->stopDaemon();
        const Keychain keychain(3s);
        const auto saved = QCoro::waitFor(keychain.save(account("5")));
        QVERIFY(!saved);
        QVERIFY(!saved.error().description().isEmpty());
        QCOMPARE(QCoro::waitFor(keychain.load()), std::nullopt);
    }
};

// The desktop (for the unlock prompt), then the test's own bus with the keyring's prompt on it,
// and a throwaway home for the files a fallback would write.
int main(int argc, char** argv) {
    tamsel::test::DesktopOptions options;
    tamsel::test::Desktop desktop;
    QTemporaryDir dir;
    home = &dir;
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (dir.path() + "/data").toUtf8());
    tamsel::test::Keyring ring;
    keyring = &ring;
    tamsel::test::startDesktop(desktop, options, &ring);
    QApplication app(argc, argv);
    TestKeychain test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keychain.moc"
