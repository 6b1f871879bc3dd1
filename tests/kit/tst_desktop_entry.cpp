// Naming the application behind a window class from the desktop entries, as the click log shows it.

#include "capture/desktop_entry.h"
#include "files.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace tamsel;

// Writes small desktop entries into a temporary folder laid out like the XDG data directories,
// then checks which name applicationName() gives for a window class. initTestCase() builds the
// folders once, and names() runs for each row of names_data() against those same entries, so a
// changed entry can alter several rows.
class TestDesktopEntry : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // mkpath() also succeeds when the folder exists, so several entries can share one.
    void entry(const QString& folder, const QString& file, const QByteArray& body) {
        QDir().mkpath(m_dir.filePath(folder + "/applications"));
        QVERIFY(test::writeFile(m_dir.filePath(folder + "/applications/" + file), body));
    }

private slots:
    void initTestCase() {
        // Both variables point into the temporary folder, so that entries installed on the machine
        // can't decide a result.
        qputenv("XDG_DATA_HOME", m_dir.filePath("home").toUtf8());
        qputenv("XDG_DATA_DIRS", (m_dir.filePath("system")).toUtf8());
        // The German name must not replace the plain one: the row for this entry expects "Firefox
        // ESR", not "Firefox".
        entry("system", "firefox-esr.desktop", "[Desktop Entry]\nName=Firefox ESR\nName[de]=Firefox\n");
        entry("system", "org.gnome.Nautilus.desktop",
              "[Desktop Entry]\nName=Files\nStartupWMClass=Org.gnome.Nautilus\n");
        // The action's group comes first on purpose: taking the first Name in the file would give
        // "New Window".
        entry("system", "code.desktop",
              "[Desktop Action new]\nName=New Window\n[Desktop Entry]\nName=Visual "
              "Editor\nStartupWMClass=Code\n");
        entry("system", "term.desktop", "[Desktop Entry]\nName=Terminal\n");
        entry("home", "term.desktop", "[Desktop Entry]\nName=My Terminal\n"); // the user's own wins
        entry("system", "broken.desktop", "no group at all\nName=Nope\n");
    }

    void names_data() {
        QTest::addColumn<QString>("windowClass");
        QTest::addColumn<QString>("name");
        QTest::newRow("file name, other letter case") << "Firefox-esr"
                                                      << "Firefox ESR";
        QTest::newRow("StartupWMClass") << "Org.gnome.Nautilus"
                                        << "Files";
        QTest::newRow("only the entry's own group") << "Code"
                                                    << "Visual Editor";
        QTest::newRow("the user's entry first") << "Term"
                                                << "My Terminal";
        QTest::newRow("no entry: the class") << "XTerm"
                                             << "XTerm";
        // The Name line outside a group must be ignored, so the class comes back instead of
        // "Nope".
        QTest::newRow("an entry without a group is none") << "broken"
                                                          << "broken";
    }

    void names() {
        QFETCH(QString, windowClass);
        QFETCH(QString, name);
        QCOMPARE(applicationName(windowClass), name);
    }
};

QTEST_GUILESS_MAIN(TestDesktopEntry)
#include "tst_desktop_entry.moc"
