// The recording store on a real file system: folder creation and modes, atomic records, the
// pending list's order and what it skips.

#include "storage/pointer_log.h"
#include "storage/recording_store.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tamsel;

namespace {
// Saves, loads, lists and removes recordings under a temporary directory and compares the outcome
// with the raw files, modes and links on disk. recordAt supplies records that differ in time and
// id, writeFile plants bytes without going through the store, and modeOf reads permissions back.
// init empties the directory before each test and data row, so none depends on folders left by
// another. The token goes into the account of these records, and the round trip checks that it
// reaches the disk as a fingerprint, not as itself.
const QString token = QStringLiteral("ts_0123456789abcdef0123456789abcdef01234567");

// The mask drops the file type bits, so a folder with st_mode 040700 gives 0700. A failed stat
// gives -1, which equals no real mode.
int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// "10:00" becomes 2026-12-16T10:00:00Z. Setting createdAt by hand puts the pending order under the
// test's control instead of the clock's.
SavedRecording recordAt(const QString& time, const QString& id = "rec") {
    SavedRecording r(Account{QUrl("https://global.example"), token, std::nullopt}, id, "https://s/r/" + id,
                     1920, 1080, "monitor");
    r.createdAt = QDateTime::fromString("2026-12-16T" + time + ":00Z", Qt::ISODate);
    return r;
}

// Replaces what the file held. The QFile closes at the end of the function, so the bytes are
// flushed before the caller goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
} // namespace

class TestRecordingStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Three levels below the temporary directory, none of which exists at first, so create() has
    // to make data, Tamsel and Recordings as well as the recording's own folder.
    QString root() const { return m_dir.path() + "/data/Tamsel/Recordings"; }

private slots:
    // removeRecursively takes the directory itself away too, so it is made again.
    void init() {
        QDir(m_dir.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
    }

    void createMakesPrivateFolders() {
        const RecordingStore store(root());
        QVERIFY(store.pending().isEmpty()); // the root does not exist yet
        // With this mask a plain mkdir would give 0755, so the 0700 expected below has to come
        // from the store and not from the environment.
        umask(022);
        const auto folder = store.create();
        QVERIFY(folder);
        // The folder name is a UUID in capitals without braces.
        QVERIFY(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(QFileInfo(*folder).fileName())
                    .hasMatch());
        // Every folder the call made is owner-only; the one that was already there is untouched.
        for (const QString& path : {*folder, root(), m_dir.path() + "/data/Tamsel", m_dir.path() + "/data"})
            QCOMPARE(modeOf(path), 0700);
        QVERIFY(modeOf(m_dir.path()) != -1);
        QVERIFY(store.pending().isEmpty()); // an empty folder is no recording
        QVERIFY(*store.create() != *folder);
    }

    // The failure has to come back as an error with a text, and the file in the way must survive.
    void createFailsCleanly() {
        // The root's parent is a plain file: nothing can be made below it.
        writeFile(m_dir.path() + "/data", "not a folder");
        const RecordingStore store(m_dir.path() + "/data/Tamsel/Recordings");
        const auto folder = store.create();
        QVERIFY(!folder);
        QVERIFY(!folder.error().description().isEmpty());
        QVERIFY(QFileInfo(m_dir.path() + "/data").isFile());
    }

    void recordRoundTrip() {
        const RecordingStore store(root());
        const QString folder = *store.create();
        SavedRecording r = recordAt("10:00");
        r.duration = 42.25;
        r.captured = true;
        r.createdAt = r.createdAt.addMSecs(123);
        r.parts = {8.0, 15.934};
        QVERIFY(store.save(r, folder));
        QCOMPARE(store.load(folder), r);
        QCOMPARE(modeOf(RecordingStore::record(folder)), 0600);

        QFile f(RecordingStore::record(folder));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(!bytes.contains(' ') && !bytes.contains('\n'));
        const QJsonObject o = QJsonDocument::fromJson(bytes).object();
        QCOMPARE(o.size(), 11);
        QCOMPARE(o["parts"].toArray(), (QJsonArray{8.0, 15.934}));
        QVERIFY(o["createdAt"].isDouble());
        // 2026-12-16T10:00:00.123Z in seconds since 2001-01-01.
        QCOMPARE(o["createdAt"].toDouble(), 819108000.123);
        QCOMPARE(o["key"].toString(), SavedRecording::fingerprint(token));
        QVERIFY(!bytes.contains(token.toUtf8()));

        // A record written before the parts were kept, or with parts that are no list of
        // times, knows of none.
        for (const QJsonValue& parts :
             {QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonArray{1.0, "2"}), QJsonValue("8.0")}) {
            QJsonObject old = o;
            old.remove("parts");
            if (!parts.isUndefined())
                old["parts"] = parts;
            const auto read = SavedRecording::fromJSON(QJsonDocument(old).toJson());
            QVERIFY(read);
            QVERIFY(read->parts.isEmpty());
        }

        // Saving again replaces the record whole.
        r.id = "replaced";
        QVERIFY(store.save(r, folder));
        QCOMPARE(store.load(folder)->id, QString("replaced"));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"recording.json"});
    }

    // save() does not make the folder it is given, neither for a record nor for a pointer log.
    void saveIntoMissingFolderFails() {
        const RecordingStore store(root());
        QVERIFY(!store.save(recordAt("10:00"), root() + "/gone"));
        PointerLog log(100, 100);
        QVERIFY(!store.save(log, root() + "/gone"));
    }

    void pointerLogIsSaved() {
        const RecordingStore store(root());
        const QString folder = *store.create();
        PointerLog log(1512, 982);
        log.move(0.5, {378, 491}, {0, 0, 1512, 982});
        log.click(0.6, {380, 491}, {0, 0, 1512, 982}, "Files");
        QVERIFY(store.save(log, folder));
        QCOMPARE(modeOf(RecordingStore::pointer(folder)), 0600);
        QFile f(RecordingStore::pointer(folder));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(PointerLog::fromJSON(f.readAll()), log);
        // The pointer log is no record: the folder is not pending without recording.json.
        QVERIFY(store.pending().isEmpty());
    }

    // Saved out of order on purpose: the list comes back oldest first, whatever the order of
    // saving.
    void pendingOrder() {
        const RecordingStore store(root());
        for (const auto& [time, id] : {std::pair{"10:00", "b"}, {"09:00", "a"}, {"11:00", "c"}})
            QVERIFY(store.save(recordAt(time, id), *store.create()));
        QStringList ids;
        for (const auto& p : store.pending())
            ids << p.recording.id;
        QCOMPARE(ids, (QStringList{"a", "b", "c"}));
    }

    // With equal times the sort has to be stable. The expected order is the unsorted directory
    // listing, and with six folders only one of 720 arrangements passes.
    void pendingKeepsListingOrderForEqualTimes() {
        const RecordingStore store(root());
        for (int i = 0; i < 6; ++i)
            QVERIFY(store.save(recordAt("10:00", QString::number(i)), *store.create()));
        QStringList listed;
        for (const QString& name :
             QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort))
            listed << root() + "/" + name;
        QStringList pending;
        for (const auto& p : store.pending())
            pending << p.folder;
        QCOMPARE(pending, listed);
    }

    void pendingSkipsWhatIsNoRecord_data() {
        QTest::addColumn<QString>("missingKey");
        for (const char* key : {"server", "id", "url", "width", "height", "surface", "duration", "createdAt",
                                "captured", "key"})
            QTest::newRow(key) << key;
    }

    void pendingSkipsWhatIsNoRecord() {
        QFETCH(QString, missingKey);
        const RecordingStore store(root());
        SavedRecording good = recordAt("09:00", "good");
        good.captured = false; // an unfinished capture is pending like any other
        const QString goodFolder = *store.create();
        QVERIFY(store.save(good, goodFolder));

        QJsonObject damaged = QJsonDocument::fromJson(recordAt("08:00").toJSON()).object();
        damaged.remove(missingKey);
        const QString damagedFolder = *store.create();
        writeFile(RecordingStore::record(damagedFolder), QJsonDocument(damaged).toJson());
        const QString emptyFolder = *store.create();
        writeFile(root() + "/stray.txt", "hello");
        const QString notJSON = *store.create();
        writeFile(RecordingStore::record(notJSON), "{\"server\":");

        const auto pending = store.pending();
        QCOMPARE(pending.size(), 1);
        QCOMPARE(pending[0].folder, goodFolder);
        QCOMPARE(pending[0].recording, good);
        QVERIFY(!store.load(damagedFolder));
        for (const QString& path : {damagedFolder, emptyFolder, root() + "/stray.txt", notJSON})
            QVERIFY(QFileInfo::exists(path));

        // What holds a record that cannot be read, or a movie without one, is damaged: listed,
        // never touched. A folder with nothing in it yet (one being made) is not.
        const QString movieOnly = *store.create();
        writeFile(RecordingStore::video(movieOnly), "movie");
        const QString emptyRecord = *store.create();
        writeFile(RecordingStore::record(emptyRecord), "");
        QStringList listed = store.damaged();
        listed.sort();
        QStringList expected{damagedFolder, notJSON, movieOnly, emptyRecord};
        expected.sort();
        QCOMPARE(listed, expected);
    }

    // A save on a full disk fails and leaves the old record whole, never an empty one in its
    // place (buffered bytes that fail to be written when the file is closed).
    void fullDiskKeepsTheOldRecord() {
        if (::geteuid() != 0)
            QSKIP("mounting a small tmpfs needs root");
        const QString disk = root() + "-full";
        QVERIFY(QDir().mkpath(disk));
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", disk}) != 0)
            QSKIP("tmpfs cannot be mounted here");
        const auto unmount = qScopeGuard([&] { QProcess::execute("umount", {"-l", disk}); });
        const RecordingStore store(disk);
        const QString folder = *store.create();
        const SavedRecording first = recordAt("09:00", "first");
        QVERIFY(store.save(first, folder));
        QFile filler(disk + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        while (filler.write(QByteArray(4096, 'x')) > 0) {
        }
        QVERIFY(!store.save(recordAt("10:00", "second"), folder));
        QCOMPARE(store.load(folder), first);
    }

    void claimIsForOneWriter() {
        const RecordingStore store(root());
        const QString folder = *store.create();
        {
            auto first = store.claim(folder);
            QVERIFY(first);
            QVERIFY(!store.claim(folder)); // in this process too
        }
        QVERIFY(store.claim(folder));
        QVERIFY(!store.claim(root() + "/missing"));

        // Another process's claim holds until that process ends, however it ends. The child says
        // when it holds the claim (before, this process's checks could take the claim at the
        // moment the child tried, and a child left holding nothing outlived a failed check).
        int held[2];
        QCOMPARE(::pipe(held), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            auto claim = store.claim(folder);
            const char answer = claim ? 'y' : 'n';
            if (::write(held[1], &answer, 1) != 1 || !claim)
                ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(held[1]); // a child that dies before it answers ends the read
        bool running = child > 0;
        const auto endChild = qScopeGuard([&] {
            if (running) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
            ::close(held[0]);
        });
        QVERIFY(running);
        char answer = 0;
        QCOMPARE(::read(held[0], &answer, 1), ssize_t(1));
        QCOMPARE(answer, 'y');
        QVERIFY(!store.claim(folder));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        running = false;
        QVERIFY(store.claim(folder));
    }

    // The values are near misses: a number as text, a date in words instead of seconds, 1 for
    // true, a server without a scheme, and a key that is present but null.
    void wrongTypesAreNoRecord_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("width as text") << "width" << QJsonValue("1920");
        QTest::newRow("fractional width") << "height" << QJsonValue(1080.5);
        QTest::newRow("createdAt as text date") << "createdAt" << QJsonValue("2026-12-16T10:00:00Z");
        QTest::newRow("captured as number") << "captured" << QJsonValue(1);
        QTest::newRow("relative server") << "server" << QJsonValue("global.example");
        QTest::newRow("null key") << "key" << QJsonValue();
    }

    void wrongTypesAreNoRecord() {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QJsonObject o = QJsonDocument::fromJson(recordAt("08:00").toJSON()).object();
        o[key] = value;
        // Each row swaps one value in a record that otherwise parses, as the check with the extra
        // key below confirms, so the refusal is due to that value.
        QVERIFY(!SavedRecording::fromJSON(QJsonDocument(o).toJson()));
        // Unknown keys are fine.
        QJsonObject extra = QJsonDocument::fromJson(recordAt("08:00").toJSON()).object();
        extra["future"] = true;
        QVERIFY(SavedRecording::fromJSON(QJsonDocument(extra).toJson()));
    }

    void removeNeverFails() {
        const RecordingStore store(root());
        const QString folder = *store.create();
        writeFile(RecordingStore::video(folder), "movie");
        store.remove(folder);
        QVERIFY(!QFileInfo::exists(folder));
        store.remove(folder);    // already gone
        // Qt takes an empty path for the current directory, so remove() has to refuse it before it
        // deletes anything.
        store.remove(QString()); // never the working directory
        QVERIFY(QFileInfo::exists(QDir::currentPath()));
    }

    // A symbolic link is never listed, removed or followed, wherever it leads: the store takes
    // only real folders directly in its root, and removing one of them leaves what its links
    // point to alone.
    void linksAreLeftAlone_data() {
        QTest::addColumn<bool>("outside");
        QTest::newRow("link to a recording outside the root") << true;
        QTest::newRow("link to a recording of the root") << false;
    }

    // Following the link would list a second recording in one row and the same recording twice in
    // the other. Both rows therefore expect exactly one entry, the real folder.
    void linksAreLeftAlone() {
        QFETCH(bool, outside);
        const RecordingStore store(root());
        const QString own = *store.create();
        QVERIFY(store.save(recordAt("09:00", "own"), own));
        QString target = own;
        if (outside) {
            target = m_dir.path() + "/elsewhere";
            QVERIFY(QDir().mkpath(target));
            QVERIFY(store.save(recordAt("08:00", "elsewhere"), target));
        }
        writeFile(RecordingStore::video(target), "a movie");
        const QString link = root() + "/0A1B2C3D-LINK";
        QVERIFY(QFile::link(target, link));
        const QString outsideFile = m_dir.path() + "/keep.txt";
        writeFile(outsideFile, "not the store's");
        // This link sits inside a recording that is removed at the end: the link goes with the
        // folder, the file it points to stays.
        QVERIFY(QFile::link(outsideFile, own + "/keep.txt"));

        // A real folder whose record is a link to one elsewhere is no recording either.
        const QString borrowed = *store.create();
        QVERIFY(QFile::link(RecordingStore::record(target), RecordingStore::record(borrowed)));

        const auto pending = store.pending();
        QCOMPARE(pending.size(), 1);
        QCOMPARE(pending[0].folder, own);

        store.remove(link);
        // A trailing slash makes the system resolve the link to its target folder, so this
        // spelling has to be refused as well.
        store.remove(link + "/");
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(QFileInfo::exists(RecordingStore::video(target)));
        if (outside) { // a folder outside the root is none of the store's
            store.remove(target);
            QVERIFY(QFileInfo::exists(RecordingStore::video(target)));
        }

        store.remove(own);
        QVERIFY(!QFileInfo::exists(own));
        QVERIFY(QFileInfo::exists(outsideFile));
    }

    void fingerprints() {
        // The expected text is the first 16 hex digits, that is 8 bytes, of the SHA-256 digest of
        // "abc".
        QCOMPARE(SavedRecording::fingerprint("abc"), QString("ba7816bf8f01cfea"));
        QVERIFY(QRegularExpression("^[0-9a-f]{16}$").match(SavedRecording::fingerprint(token)).hasMatch());
    }

    void paths() {
        // These helpers only join names to the folder's path; /r/A need not exist.
        QCOMPARE(RecordingStore::video("/r/A"), QString("/r/A/recording.mp4"));
        QCOMPARE(RecordingStore::audio("/r/A"), QString("/r/A/audio.m4a"));
        QCOMPARE(RecordingStore::poster("/r/A"), QString("/r/A/poster.jpg"));
        // The default store takes its root from XDG_DATA_HOME. The variable is unset again
        // afterwards because it belongs to the whole process.
        qputenv("XDG_DATA_HOME", (m_dir.path() + "/xdg").toUtf8());
        QCOMPARE(RecordingStore().root(), m_dir.path() + "/xdg/Tamsel/Recordings");
        qunsetenv("XDG_DATA_HOME");
    }
};

QTEST_GUILESS_MAIN(TestRecordingStore)
#include "tst_recording_store.moc"
