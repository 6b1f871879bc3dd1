#pragma once

#include "media/error.h"
#include "service/account.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace tamsel {

struct PointerLog;

// The record of one recording, kept as recording.json in its folder. It never holds the token,
// only its fingerprint.
struct SavedRecording {
    QUrl server;
    QString id;
    QString url;
    int width = 0;
    int height = 0;
    QString surface;
    double duration = 0;
    QDateTime createdAt;
    bool captured = false;
    QString key;
    // For each part the service has acknowledged, part 1 first, the movie time in seconds up to
    // which the movie is whole within the parts so far (the end of the last whole fragment).
    // What the service holds even when the local movie is lost. Empty in records made before it.
    QList<double> parts;

    SavedRecording() = default;
    // A new record for `account`'s recording: duration 0, made now, not captured.
    SavedRecording(const Account& account, QString id, QString url, int width, int height, QString surface);

    // First 8 bytes of SHA-256 of the token's UTF-8, in lower-case hex: 16 characters.
    static QString fingerprint(const QString& token);

    // Compact JSON with the ten keys and "parts"; createdAt in seconds since 2001-01-01 UTC.
    QByteArray toJSON() const;
    // Needs all ten keys with their types; none otherwise. "parts" may be missing (none then).
    static std::optional<SavedRecording> fromJSON(const QByteArray& bytes);

    friend bool operator==(const SavedRecording&, const SavedRecording&) = default;
};

// A recording folder held by one writer (RecordingStore::claim): an advisory lock on the folder
// that every writer of this system takes. Move-only.
class FolderClaim {
public:
    explicit FolderClaim(int fd)
        : m_fd(fd) {}
    FolderClaim(FolderClaim&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1)) {}
    FolderClaim& operator=(FolderClaim&& other) noexcept;
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    ~FolderClaim();

private:
    int m_fd = -1;
};

// The folders of recordings under one root. An immutable value; every operation is a plain
// synchronous file operation, safe from any thread.
class RecordingStore {
public:
    // A store at `root`, or at $XDG_DATA_HOME/Tamsel/Recordings without one.
    explicit RecordingStore(std::optional<QString> root = std::nullopt);

    const QString& root() const { return m_root; }
    static QString defaultRoot();

    // Makes a new empty folder named by an upper-case UUID, and the root when missing, each
    // created folder 0700. Fails with the file system's error, leaving nothing behind.
    Result<QString> create() const;

    static QString video(const QString& folder);
    static QString audio(const QString& folder);
    static QString poster(const QString& folder);
    static QString record(const QString& folder);
    static QString pointer(const QString& folder);

    // Replaces folder/recording.json (or folder/pointer.json) atomically, as a 0600 file.
    // On failure the old file stays as it was.
    Result<void> save(const SavedRecording& recording, const QString& folder) const;
    Result<void> save(const PointerLog& log, const QString& folder) const;

    // The folder's record; none when missing, unreadable or a symbolic link.
    std::optional<SavedRecording> load(const QString& folder) const;

    struct Pending {
        QString folder;
        SavedRecording recording;
    };
    // Every real folder in the root with a readable record, oldest first (equal times keep the
    // listing order). Anything else (files, symbolic links) is skipped and left alone; a missing
    // root gives an empty list.
    QList<Pending> pending() const;

    // Every real folder in the root that holds a movie or a record file but whose record cannot
    // be read (missing, empty, not a record): a recording that cannot be uploaded and must not be
    // lost either. Never touched by the store; the listing order.
    QStringList damaged() const;

    // Takes the folder for one writer of its record (the recorder while it records, then its
    // uploader; or recovery) until the claim is dropped or the process ends, however it ends.
    // None when another holds it, in this process or another, or the folder cannot be opened.
    // Where the file system has no locks, the claim is granted unguarded.
    std::optional<FolderClaim> claim(const QString& folder) const;

    // Deletes the folder and everything in it when it is a real folder directly in the root; a
    // symbolic link or any other path is left alone, and no link inside is followed. Never fails:
    // errors are ignored.
    void remove(const QString& folder) const;

private:
    QString m_root;
};

// Writes `bytes` to `path` through a temporary file in the same folder that then takes the
// old file's place, with permissions 0600, and syncs both to the disk: after a power cut the
// file holds the old or the new bytes. Blocks on the disk.
Result<void> writeAtomically(const QString& path, const QByteArray& bytes);

} // namespace tamsel
