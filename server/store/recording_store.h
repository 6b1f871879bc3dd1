#pragma once

// Where the recordings' files go: the data folder (FolderStore) or an S3 bucket (S3Store), chosen
// once at start-up. The service asks the store, never a path: for an upload's body as it comes, the
// sizes of the parts, the assembled movie, the viewers' movie and the files it serves. Calls that may
// wait on the network end in a callback (on the service's thread); the data folder calls it at once.
// Callers pass only ids checked with isRecordingId(). Main thread only.

#include "database/database.h"
#include "media/error.h"
#include "store/final_movie.h"
#include "store/recording_files.h"

#include <QByteArrayView>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tamsel::server {

class Exchange;

template <typename T> using Done = std::function<void(Result<T>)>;

class RecordingStore {
public:
    virtual ~RecordingStore() = default;

    // "the data folder DIR", "the bucket B (prefix P) at URL", for messages.
    virtual QString description() const = 0;

    // A body being received: written as it comes, kept by commit().
    class Incoming {
    public:
        virtual ~Incoming() = default;
        // After a failure further appends do nothing and commit() reports it.
        virtual void append(QByteArrayView bytes) = 0;
        virtual qint64 size() const = 0;
        // The bytes so far, read back (a JSON side file is checked before it is kept).
        virtual QByteArray readBack() const = 0;
        // Keeps the body in the store; a part replaces the one with its number.
        virtual void commit(Done<void> done) = 0;
    };

    // Start-up: drops what an interrupted run left and returns the recordings the store holds but
    // the database does not know (`known`), for the caller to report (never deleted: they may be
    // all that is left of a lost database). `finished` recordings lose their leftover parts.
    virtual void tidy(const QSet<QString>& known, const QSet<QString>& finished, Done<QStringList> done) = 0;
    // What `id` is called in a report (a folder, an object prefix).
    virtual QString where(const QString& id) const = 0;

    // A new recording: makes what its parts go to. Returns the upload id for the database (the
    // data folder needs none: empty).
    virtual void begin(const QString& id, Done<QString> done) = 0;
    virtual Result<std::unique_ptr<Incoming>> receivePart(const RecordingRow& rec, int number) = 0;
    virtual Result<std::unique_ptr<Incoming>> receiveSide(const RecordingRow& rec, const SideKind& kind) = 0;

    // The sizes of the parts numbered from 1 to `count`, none where a part is missing.
    virtual Result<QList<std::optional<qint64>>> partSizes(const RecordingRow& rec, int count) = 0;
    // Joins the parts numbered from 1 to `count` into the assembled movie, which is served from then on.
    // Returns its size.
    virtual void assemble(const RecordingRow& rec, int count, Done<qint64> done) = 0;
    // A local file holding the assembled movie, for the viewers' movie to be made in place.
    virtual void finalMovieSource(const RecordingRow& rec, Done<QString> done) = 0;
    // The viewers' movie, made in that file (or left as assembled when it could not be), takes the
    // assembled movie's place; returns its size. Then the parts may go.
    virtual void keepFinalMovie(const RecordingRow& rec, Done<qint64> done) = 0;
    // Drops the parts (and what else only the assembly needed) once the recording is finished.
    virtual void dropParts(const RecordingRow& rec) = 0;
    // Removes the recording's files, all of them.
    virtual void remove(const RecordingRow& rec, Done<void> done) = 0;

    // Whether the recording has the side file `kind`, and its movie.
    virtual bool hasSide(const RecordingRow& rec, const SideKind& kind) = 0;
    virtual bool hasMovie(const RecordingRow& rec) = 0;
    // Bytes the files of the recordings take.
    virtual Result<qint64> bytesUsed(const QList<RecordingRow>& recs) = 0;

    // Answers with the movie (empty `kind`) or a side file, honouring `range`. False (nothing
    // sent) when there is no such file.
    virtual bool serve(const std::shared_ptr<Exchange>& ex, const RecordingRow& rec,
                       const std::optional<SideKind>& kind, const QByteArray& range) = 0;
};

} // namespace tamsel::server
