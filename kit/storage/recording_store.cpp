#include "storage/recording_store.h"

#include "media/file_sync.h"
#include "service/json.h"
#include "storage/pointer_log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>
#include <QVariantList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel {

SavedRecording::SavedRecording(const Account& account, QString id, QString url, int width, int height,
                               QString surface)
    : server(account.server)
    , id(std::move(id))
    , url(std::move(url))
    , width(width)
    , height(height)
    , surface(std::move(surface))
    , createdAt(QDateTime::currentDateTimeUtc())
    , key(fingerprint(account.token)) {}

QString SavedRecording::fingerprint(const QString& token) {
    const QByteArray digest = QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(8).toHex());
}

QByteArray SavedRecording::toJSON() const {
    return json::compact(
        QJsonObject{{"server", server.toString(QUrl::FullyEncoded)},
                    {"id", id},
                    {"url", url},
                    {"width", width},
                    {"height", height},
                    {"surface", surface},
                    {"duration", duration},
                    {"createdAt", json::referenceSeconds(createdAt)},
                    {"captured", captured},
                    {"key", key},
                    {"parts", QJsonArray::fromVariantList(QVariantList(parts.begin(), parts.end()))}});
}

std::optional<SavedRecording> SavedRecording::fromJSON(const QByteArray& bytes) {
    using L = QLatin1StringView;
    const auto o = json::object(bytes);
    if (!o)
        return std::nullopt;
    const auto server = json::url(*o, L("server"));
    const auto id = json::string(*o, L("id"));
    const auto url = json::string(*o, L("url"));
    const auto width = json::integer(*o, L("width"));
    const auto height = json::integer(*o, L("height"));
    const auto surface = json::string(*o, L("surface"));
    const auto duration = json::number(*o, L("duration"));
    const auto createdAt = json::date(*o, L("createdAt"));
    const auto captured = json::boolean(*o, L("captured"));
    const auto key = json::string(*o, L("key"));
    if (!server || !id || !url || !width || !height || !surface || !duration || !createdAt || !captured ||
        !key)
        return std::nullopt;
    SavedRecording r;
    r.server = *server;
    r.id = *id;
    r.url = *url;
    r.width = *width;
    r.height = *height;
    r.surface = *surface;
    r.duration = *duration;
    r.createdAt = *createdAt;
    r.captured = *captured;
    r.key = *key;
    // Only a list of numbers is a list of parts; anything else reads as none known.
    if (const QJsonValue parts = o->value(L("parts")); parts.isArray()) {
        QList<double> times;
        for (const QJsonValue& t : parts.toArray()) {
            if (!t.isDouble()) {
                times.clear();
                break;
            }
            times.append(t.toDouble());
        }
        r.parts = times;
    }
    return r;
}

RecordingStore::RecordingStore(std::optional<QString> root)
    : m_root(root ? *root : defaultRoot()) {}

QString RecordingStore::defaultRoot() {
    // GenericDataLocation is $XDG_DATA_HOME, else ~/.local/share.
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Tamsel/Recordings");
}

static Error fileError(const QString& what, int code) {
    return Error::file(QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(code))), code);
}

Result<QString> RecordingStore::create() const {
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString folder = QDir(m_root).filePath(name);

    // Create each missing folder from the top down, 0700 from the start (no window in which a
    // wider mode is visible); remember them so a failure can take them away again.
    QStringList created;
    QStringList chain;
    for (QFileInfo info(folder); !info.exists(); info = QFileInfo(info.absolutePath())) {
        chain.prepend(info.absoluteFilePath());
        if (info.isRoot())
            break;
    }
    for (const QString& path : chain) {
        if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST) {
            const int code = errno;
            for (auto it = created.rbegin(); it != created.rend(); ++it)
                ::rmdir(QFile::encodeName(*it).constData());
            return fail(fileError(QStringLiteral("Could not create the folder %1").arg(path), code));
        }
        // mkdir's mode is narrowed by the umask; set it exactly.
        ::chmod(QFile::encodeName(path).constData(), 0700);
        created << path;
    }
    // Each new folder's entry reaches the disk in its parent: a power cut keeps the folder, which
    // the movie and its record are then synced into. A failure to sync is no failure to create.
    for (const QString& path : created)
        (void)syncFolder(QFileInfo(path).absolutePath());
    return folder;
}

QString RecordingStore::video(const QString& folder) {
    return folder + QStringLiteral("/recording.mp4");
}
QString RecordingStore::audio(const QString& folder) {
    return folder + QStringLiteral("/audio.m4a");
}
QString RecordingStore::poster(const QString& folder) {
    return folder + QStringLiteral("/poster.jpg");
}
QString RecordingStore::record(const QString& folder) {
    return folder + QStringLiteral("/recording.json");
}
QString RecordingStore::pointer(const QString& folder) {
    return folder + QStringLiteral("/pointer.json");
}

Result<void> writeAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // Unbuffered: a write the disk refuses (full) fails here. Buffered, it would fail only when
    // the file is closed, which commit() does not heed, and an empty file would replace the old.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(Error::file(QStringLiteral("Could not write %1: %2").arg(path, file.errorString())));
    // QSaveFile's temporary file is created 0600 and keeps that mode through the rename.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // commit() syncs the new content before it takes the old file's place; the folder's sync
    // then makes the swap itself durable.
    if (file.write(bytes) != bytes.size() || !file.commit())
        return fail(Error::file(QStringLiteral("Could not write %1: %2").arg(path, file.errorString())));
    return syncFolder(QFileInfo(path).absolutePath());
}

Result<void> RecordingStore::save(const SavedRecording& recording, const QString& folder) const {
    return writeAtomically(record(folder), recording.toJSON());
}

Result<void> RecordingStore::save(const PointerLog& log, const QString& folder) const {
    return writeAtomically(pointer(folder), log.toJSON());
}

std::optional<SavedRecording> RecordingStore::load(const QString& folder) const {
    // A record that is a symbolic link may lead anywhere: it is no record of this store.
    const int fd = ::open(QFile::encodeName(record(folder)).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    return SavedRecording::fromJSON(file.readAll());
}

QList<RecordingStore::Pending> RecordingStore::pending() const {
    QList<Pending> list;
    const QDir root(m_root);
    // Only real folders: a symbolic link may lead out of the root, or name a folder twice.
    const auto entries =
        root.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : entries) {
        const QString folder = root.filePath(name);
        if (auto recording = load(folder))
            list.append({folder, std::move(*recording)});
    }
    std::stable_sort(list.begin(), list.end(), [](const Pending& a, const Pending& b) {
        return a.recording.createdAt < b.recording.createdAt;
    });
    return list;
}

QStringList RecordingStore::damaged() const {
    QStringList list;
    const QDir root(m_root);
    const auto entries =
        root.entryList(QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString& name : entries) {
        const QString folder = root.filePath(name);
        // A folder being made holds neither yet: its record is written before the movie.
        const QFileInfo movie(video(folder));
        const bool holds = QFileInfo(record(folder)).isFile() || (movie.isFile() && movie.size() > 0);
        if (holds && !load(folder))
            list.append(folder);
    }
    return list;
}

std::optional<FolderClaim> RecordingStore::claim(const QString& folder) const {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // Only another holder refuses the claim: a file system without locks (some network ones)
    // leaves the folder unguarded rather than never uploaded.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return std::nullopt;
    }
    return FolderClaim(fd);
}

FolderClaim& FolderClaim::operator=(FolderClaim&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FolderClaim::~FolderClaim() {
    if (m_fd >= 0)
        ::close(m_fd); // the lock goes with the descriptor
}

// Empties the folder open at `folder` (taking ownership of the descriptor), descending only into
// real folders: every name is opened relative to its parent without following a link.
static void removeContents(int folder) {
    DIR* dir = ::fdopendir(folder);
    if (!dir) {
        ::close(folder);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (::unlinkat(folder, name, 0) == 0 || (errno != EISDIR && errno != EPERM))
            continue;
        const int inner = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0)
            continue;
        removeContents(inner);
        ::unlinkat(folder, name, AT_REMOVEDIR);
    }
    ::closedir(dir);
}

void RecordingStore::remove(const QString& folder) const {
    // Only a folder directly under the root, and only a real one: the name is opened relative to
    // the root without following a link, so a link (or a folder swapped for one meanwhile) never
    // leads the removal anywhere else. The root itself may be reached through links.
    const QFileInfo info(folder);
    if (folder.isEmpty() ||
        QDir::cleanPath(info.absolutePath()) != QDir::cleanPath(QDir(m_root).absolutePath()))
        return;
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty() || name == "." || name == "..")
        return;
    const int root = ::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return;
    const int inner = ::openat(root, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner >= 0) {
        removeContents(inner);
        ::unlinkat(root, name.constData(), AT_REMOVEDIR);
    }
    ::close(root);
}

} // namespace tamsel
