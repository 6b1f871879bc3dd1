#pragma once

#include "media/error.h"
#include "service/account.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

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

    SavedRecording() = default;
    // A new record for `account`'s recording: duration 0, made now, not captured.
    SavedRecording(const Account& account, QString id, QString url, int width, int height, QString surface);

    // First 8 bytes of SHA-256 of the token's UTF-8, in lower-case hex: 16 characters.
    static QString fingerprint(const QString& token);

    // Compact JSON with the ten keys; createdAt in seconds since 2001-01-01 UTC.
    QByteArray toJSON() const;
    // Needs all ten keys with their types; none otherwise.
    static std::optional<SavedRecording> fromJSON(const QByteArray& bytes);

    friend bool operator==(const SavedRecording&, const SavedRecording&) = default;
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

    // Deletes the folder and everything in it when it is a real folder directly in the root; a
    // symbolic link or any other path is left alone, and no link inside is followed. Never fails:
    // errors are ignored.
    void remove(const QString& folder) const;

private:
    QString m_root;
};

// Writes `bytes` to `path` through a temporary file in the same folder that then takes the
// old file's place, with permissions 0600.
Result<void> writeAtomically(const QString& path, const QByteArray& bytes);

} // namespace tamsel
