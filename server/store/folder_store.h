#pragma once

// The recordings in the data folder (DIR/recordings/{id}/, see RecordingFiles): parts and side
// files written to a temporary name and renamed, the movie assembled on a worker thread and its
// viewers' copy made in place.

#include "store/recording_store.h"

#include <QObject>
#include <QThreadPool>

namespace tamsel::server {

class FolderStore : public RecordingStore {
public:
    // `root` is DIR/recordings.
    explicit FolderStore(QString root);
    ~FolderStore() override;

    const RecordingFiles& files() const { return m_files; }

    QString description() const override;
    void tidy(const QSet<QString>& known, const QSet<QString>& finished, Done<QStringList> done) override;
    QString where(const QString& id) const override;
    void begin(const QString& id, Done<QString> done) override;
    Result<std::unique_ptr<Incoming>> receivePart(const RecordingRow& rec, int number) override;
    Result<std::unique_ptr<Incoming>> receiveSide(const RecordingRow& rec, const SideKind& kind) override;
    Result<QList<std::optional<qint64>>> partSizes(const RecordingRow& rec, int count) override;
    void assemble(const RecordingRow& rec, int count, Done<qint64> done) override;
    void finalMovieSource(const RecordingRow& rec, Done<QString> done) override;
    void keepFinalMovie(const RecordingRow& rec, Done<qint64> done) override;
    void dropParts(const RecordingRow& rec) override;
    void remove(const RecordingRow& rec, Done<void> done) override;
    bool hasSide(const RecordingRow& rec, const SideKind& kind) override;
    bool hasMovie(const RecordingRow& rec) override;
    Result<qint64> bytesUsed(const QList<RecordingRow>& recs) override;
    bool serve(const std::shared_ptr<Exchange>& ex, const RecordingRow& rec,
               const std::optional<SideKind>& kind, const QByteArray& range) override;

private:
    Result<std::unique_ptr<Incoming>> receive(const QString& id, const QString& path);

    RecordingFiles m_files;
    QObject m_context;      // where the worker's results are delivered
    QThreadPool m_assembly; // last member: destroyed (and waited for) first
};

} // namespace tamsel::server
