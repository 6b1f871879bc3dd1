/*
 * Keeps recordings as plain files on disk by turning each store request into paths from m_files
 * and operations on them. Uploads go through receive(), which makes the recording's folder and
 * hands back an incoming object whose commit() finishes the write. Only assemble() leaves the
 * calling thread: it joins the parts on m_assembly and posts the result through m_context. The
 * other callbacks run before their method returns, so a caller must be ready for `done` within the
 * call itself.
 */
#include "store/folder_store.h"

#include "http/exchange.h"
#include "store/upload_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tamsel::server {

namespace {

class FolderIncoming : public RecordingStore::Incoming {
public:
    explicit FolderIncoming(std::unique_ptr<UploadFile> file)
        : m_file(std::move(file)) {}
    void append(QByteArrayView bytes) override { m_file->append(bytes); }
    qint64 size() const override { return m_file->size(); }
    // Returns an empty array both for an empty file and for one that cannot be opened.
    QByteArray readBack() const override {
        QFile written(m_file->temporaryPath());
        return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
    }
    void commit(Done<void> done) override { done(m_file->commit()); }

private:
    std::unique_ptr<UploadFile> m_file;
};

} // namespace

FolderStore::FolderStore(QString root)
    : m_files(std::move(root)) {
    // One thread makes assemblies run one after another, in the order they were queued.
    m_assembly.setMaxThreadCount(1);
}

FolderStore::~FolderStore() {
    // Blocks until the queued and running assemblies end, while m_context, which they post to,
    // still exists. Results posted but not yet delivered are dropped with m_context.
    m_assembly.waitForDone();
}

QString FolderStore::description() const {
    return QStringLiteral("the data folder");
}

void FolderStore::tidy(const QSet<QString>& known, const QSet<QString>& finished, Done<QStringList> done) {
    done(m_files.tidy(known, finished));
}

QString FolderStore::where(const QString& id) const {
    return m_files.folder(id);
}

void FolderStore::begin(const QString&, Done<QString> done) {
    done(QString());
}

Result<std::unique_ptr<RecordingStore::Incoming>> FolderStore::receive(const QString& id,
                                                                       const QString& path) {
    // The folder comes first because the upload's file is created inside it. For later uploads it
    // already exists, and only its mode is set again.
    if (auto folder = makePrivateFolder(m_files.folder(id)); !folder)
        return fail(folder.error());
    auto created = UploadFile::create(path);
    if (!created)
        return fail(created.error());
    return std::unique_ptr<Incoming>(new FolderIncoming(std::move(*created)));
}

Result<std::unique_ptr<RecordingStore::Incoming>> FolderStore::receivePart(const RecordingRow& rec,
                                                                           int number) {
    return receive(rec.id, m_files.partPath(rec.id, number));
}

Result<std::unique_ptr<RecordingStore::Incoming>> FolderStore::receiveSide(const RecordingRow& rec,
                                                                           const SideKind& kind) {
    return receive(rec.id, m_files.sidePath(rec.id, kind));
}

Result<QList<std::optional<qint64>>> FolderStore::partSizes(const RecordingRow& rec, int count) {
    QList<std::optional<qint64>> sizes;
    for (int n = 1; n <= count; ++n)
        sizes.append(m_files.partSize(rec.id, n));
    return sizes;
}

void FolderStore::assemble(const RecordingRow& rec, int count, Done<qint64> done) {
    QStringList parts;
    for (int n = 1; n <= count; ++n)
        parts.append(m_files.partPath(rec.id, n));
    const QString target = m_files.moviePath(rec.id);
    // The job owns copies of the paths and the callback, so `rec` may go away once this returns.
    m_assembly.start([this, parts, target, done = std::move(done)] {
        Result<qint64> assembled = RecordingFiles::assemble(parts, target);
        // Runs `done` on the thread m_context belongs to, not on the worker.
        QMetaObject::invokeMethod(
            &m_context, [done, assembled] { done(assembled); }, Qt::QueuedConnection);
    });
}

void FolderStore::finalMovieSource(const RecordingRow& rec, Done<QString> done) {
    done(m_files.moviePath(rec.id)); // made in place
}

void FolderStore::keepFinalMovie(const RecordingRow& rec, Done<qint64> done) {
    done(QFileInfo(m_files.moviePath(rec.id)).size());
}

void FolderStore::dropParts(const RecordingRow& rec) {
    m_files.removeParts(rec.id);
}

void FolderStore::remove(const RecordingRow& rec, Done<void> done) {
    done(m_files.removeRecording(rec.id));
}

bool FolderStore::hasSide(const RecordingRow& rec, const SideKind& kind) {
    return QFileInfo::exists(m_files.sidePath(rec.id, kind));
}

bool FolderStore::hasMovie(const RecordingRow& rec) {
    return QFileInfo::exists(m_files.moviePath(rec.id));
}

Result<qint64> FolderStore::bytesUsed(const QList<RecordingRow>& recs) {
    // Counts what lies directly in each folder, hidden files, parts and temporary files included.
    // A recording without a folder adds 0.
    qint64 total = 0;
    for (const auto& row : recs) {
        const QDir folder(m_files.folder(row.id));
        for (const auto& file : folder.entryInfoList(QDir::Files | QDir::Hidden))
            total += file.size();
    }
    return total;
}

bool FolderStore::serve(const std::shared_ptr<Exchange>& ex, const RecordingRow& rec,
                        const std::optional<SideKind>& kind, const QByteArray& range) {
    const QString path = kind ? m_files.sidePath(rec.id, *kind) : m_files.moviePath(rec.id);
    const QByteArray type = kind ? kind->contentType.toLatin1() : QByteArray("video/mp4");
    // With no-cache a browser may keep a copy but must ask again before using it, which matters
    // because the movie can be replaced under the same path.
    return ex->file(path, type, range, {{"Cache-Control", "no-cache"}});
}

} // namespace tamsel::server
