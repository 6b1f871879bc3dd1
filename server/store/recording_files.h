#pragma once

// The files of the recordings: DIR/recordings/{id}/ holds the parts (part-00001 ...), the side files
// (audio.m4a, poster.jpg, events.json, cursor.json) and, once completed, the movie (movie.mp4).
// Every file is written to a temporary name in the same folder, synced and renamed into place, so a
// crash never leaves a half-written file under a real name. Folders are 0700, files 0600.
// Callers pass only ids checked with isRecordingId().

#include "media/error.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace tamsel::server {

// The side files a recording may carry, with their content type and size limit.
struct SideKind {
    QString name;        // the "kind" query value
    QString contentType; // the only content type accepted for it
    QString fileName;
    qint64 maxBytes = 0;
    bool json = false; // must hold valid JSON

    // None for an unknown kind.
    static std::optional<SideKind> named(QStringView kind);
    static QList<SideKind> all();
};

inline constexpr qint64 partBytes = 5242880; // every part but the last has exactly this size
inline constexpr int maxPartNumber = 10000;

class RecordingFiles {
public:
    // `root` is DIR/recordings. Creates it (0700) when missing.
    explicit RecordingFiles(QString root);

    QString folder(const QString& id) const;
    QString partPath(const QString& id, int number) const;
    QString sidePath(const QString& id, const SideKind& kind) const;
    QString moviePath(const QString& id) const;

    // The size of part `number`, none when it is not there.
    std::optional<qint64> partSize(const QString& id, int number) const;
    // Deletes every part file of `id` (after the movie is in place).
    void removeParts(const QString& id) const;
    // Removes the folder of `id`: renamed out of sight first, then deleted.
    Result<void> removeRecording(const QString& id) const;
    // Start-up tidying: drops what its own temporary names show as unfinished (interrupted writes
    // and deletions) and the parts of `finished` recordings. A folder of a recording that is not in
    // `known` is left alone and returned, for the caller to report: it may be all that is left of
    // a lost database.
    QStringList tidy(const QSet<QString>& known, const QSet<QString>& finished) const;
    // The folders under the root that are not in `known` (leftovers of deletions excluded).
    QStringList unknownFolders(const QSet<QString>& known) const;

    // Streams `parts` in order into a temporary file beside `target`, syncs it and renames it to
    // `target`; memory use does not depend on the sizes. Returns the movie's size. Any thread.
    static Result<qint64> assemble(const QStringList& parts, const QString& target);

private:
    QString m_root;
};

// Creates `path` and its parents as needed and sets it to 0700.
Result<void> makePrivateFolder(const QString& path);

} // namespace tamsel::server
