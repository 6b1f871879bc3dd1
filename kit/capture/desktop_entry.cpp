/*
 * Turns a window class into a display name by scanning desktop entries folder by folder. A
 * StartupWMClass match ends the search at once, while a file name match is only remembered until
 * the scan is over, so a class match in a later folder still beats it. Nothing is cached: a call
 * with a non-empty class reads the files again.
 */
#include "capture/desktop_entry.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTextStream>

#include <optional>

namespace tamsel {

namespace {

struct Entry {
    QString name;
    QString wmClass;
};

// The unlocalized Name and StartupWMClass of the [Desktop Entry] group.
std::optional<Entry> readEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    QTextStream in(&file);
    Entry entry;
    bool inGroup = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(u'[')) {
            // Other groups, such as desktop actions, can carry Name lines of their own, which must
            // not replace the entry's.
            inGroup = line == u"[Desktop Entry]";
            continue;
        }
        if (!inGroup)
            continue;
        // The equals sign right after the key leaves out localized lines such as Name[de]=.
        if (line.startsWith(u"Name="))
            entry.name = line.mid(5).trimmed();
        else if (line.startsWith(u"StartupWMClass="))
            entry.wmClass = line.mid(15).trimmed();
    }
    if (entry.name.isEmpty())
        return std::nullopt;
    return entry;
}

} // namespace

QString applicationName(const QString& windowClass) {
    if (windowClass.isEmpty())
        return windowClass;
    std::optional<QString> byFileName;
    // Earlier folders (the user's own first) win, as for every XDG lookup.
    for (const QString& folder : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        const QDir dir(folder);
        for (const QString& fileName : dir.entryList({QStringLiteral("*.desktop")}, QDir::Files)) {
            // Drops the 8 characters of ".desktop": firefox.desktop gives firefox.
            const QString base = fileName.chopped(8);
            const bool nameMatches = base.compare(windowClass, Qt::CaseInsensitive) == 0;
            const auto entry = readEntry(dir.filePath(fileName));
            if (!entry)
                continue;
            if (entry->wmClass == windowClass)
                return entry->name;
            if (nameMatches && !byFileName)
                byFileName = entry->name;
        }
    }
    return byFileName.value_or(windowClass);
}

} // namespace tamsel
