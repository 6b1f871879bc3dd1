/*
 * Lays out each recording's folder and changes its files so that a crash leaves either the old
 * state or the new one. New content passes through replaceAtomically(), which writes a temporary
 * file, syncs it and renames it; assemble() supplies the joined parts as that content. Deletion
 * also starts with a rename, to a ".trash-" name. tidy() recognises both kinds of leftovers by
 * these names, so the naming patterns here must change together.
 */
#include "store/recording_files.h"

#include "secrets.h"
#include "store/file_error.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel::server {

namespace {

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Two owners of one descriptor would close it twice, and the second close could hit an
    // unrelated file that had since received the same number.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Closes now, reporting the result (close can report a late write error).
    int close() {
        const int rc = ::close(m_fd);
        // Cleared even when close fails, so the destructor does not close the number again.
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};

bool writeAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take only part of the data: if 4096 of 1048576 bytes are accepted, the next
        // round sends the remaining 1044480.
        data += n;
        size -= n;
    }
    return true;
}

// Copies all of `in` to the end of `out`; kernel-side when it can.
bool copyAll(int in, int out) {
    bool kernelCopy = true;
    for (;;) {
        if (kernelCopy) {
            // Null offsets make the kernel advance both descriptors' own positions, so the
            // read/write fallback can carry on from wherever earlier rounds stopped. Each call
            // asks for up to 8 MiB; 0 means the end of `in`.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 8 << 20, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return true;
            if (errno == EINTR)
                continue;
            // These four codes mean the kernel cannot do this copy for these files, for instance
            // across file systems. Other errors, such as a full disk, end the copy.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return false;
            kernelCopy = false; // nothing was copied by the failed call: fall back to read/write
        }
        // One 1 MiB buffer per thread, allocated on the first fallback and reused for later files.
        static thread_local QByteArray buffer(1 << 20, Qt::Uninitialized);
        const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        if (!writeAll(out, buffer.constData(), n))
            return false;
    }
}

QString temporaryName(const QString& path) {
    // The ".tmp-" part is what tidy() searches for after an interrupted write.
    return path + QStringLiteral(".tmp-") + newSecretHex(6);
}

bool syncFolder(const QString& folder) {
    Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() >= 0 && ::fsync(dir.get()) == 0;
}

// Creates a new temporary file beside `path`, lets `fill` write it, syncs it and renames it to `path`.
template <typename Fill> Result<void> replaceAtomically(const QString& path, Fill fill) {
    const QString temp = temporaryName(path);
    const QByteArray tempName = QFile::encodeName(temp);
    // O_EXCL makes an existing file of that name an error instead of overwriting it.
    Fd fd(::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return fileError(QStringLiteral("Could not create"), path, errno);
    // The caller's errno arrives by value, so the unlink cannot overwrite it before it is
    // reported.
    auto abandon = [&](int code) {
        ::unlink(tempName.constData());
        return fileError(QStringLiteral("Could not write"), path, code);
    };
    if (!fill(fd.get()))
        return abandon(errno);
    // Must precede the rename: otherwise a crash could leave the real name on a file whose data
    // never reached the disk.
    if (::fsync(fd.get()) != 0)
        return abandon(errno);
    if (fd.close() != 0)
        return abandon(errno);
    if (::rename(tempName.constData(), QFile::encodeName(path).constData()) != 0)
        return abandon(errno);
    syncFolder(QFileInfo(path).absolutePath()); // the rename itself is durable only after this
    return {};
}

} // namespace

std::optional<SideKind> SideKind::named(QStringView kind) {
    for (const auto& k : all()) {
        // The match is exact and case-sensitive. A copy is returned because the list exists only
        // during this call.
        if (k.name == kind)
            return k;
    }
    return std::nullopt;
}

QList<SideKind> SideKind::all() {
    return {
        {QStringLiteral("audio"), QStringLiteral("audio/mp4"), QStringLiteral("audio.m4a"), 256LL << 20,
         false},
        {QStringLiteral("poster"), QStringLiteral("image/jpeg"), QStringLiteral("poster.jpg"), 10LL << 20,
         false},
        {QStringLiteral("events"), QStringLiteral("application/json"), QStringLiteral("events.json"),
         32LL << 20, true},
        {QStringLiteral("cursor"), QStringLiteral("application/json"), QStringLiteral("cursor.json"),
         32LL << 20, true},
    };
}

Result<void> makePrivateFolder(const QString& path) {
    if (!QDir().mkpath(path))
        return fileError(QStringLiteral("Could not create"), path, errno ? errno : EACCES);
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0)
        return fileError(QStringLiteral("Could not protect"), path, errno);
    return {};
}

RecordingFiles::RecordingFiles(QString root)
    : m_root(std::move(root)) {
    makePrivateFolder(m_root);
}

QString RecordingFiles::folder(const QString& id) const {
    return m_root + u'/' + id;
}

QString RecordingFiles::partPath(const QString& id, int number) const {
    // Pads to five digits, so part 7 is "part-00007" and maxPartNumber still fits as "part-10000".
    return folder(id) + QStringLiteral("/part-%1").arg(number, 5, 10, QLatin1Char('0'));
}

QString RecordingFiles::sidePath(const QString& id, const SideKind& kind) const {
    return folder(id) + u'/' + kind.fileName;
}

QString RecordingFiles::moviePath(const QString& id) const {
    return folder(id) + QStringLiteral("/movie.mp4");
}

std::optional<qint64> RecordingFiles::partSize(const QString& id, int number) const {
    struct stat st {};
    // A directory or other non-regular file counts as absent, while an empty part gives 0 rather
    // than none.
    if (::stat(QFile::encodeName(partPath(id, number)).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return qint64(st.st_size);
}

void RecordingFiles::removeParts(const QString& id) const {
    QDir dir(folder(id));
    // The pattern also catches temporary files of parts, such as "part-00003.tmp-" plus a suffix.
    for (const auto& name : dir.entryList({QStringLiteral("part-*")}, QDir::Files | QDir::Hidden))
        dir.remove(name);
}

Result<void> RecordingFiles::removeRecording(const QString& id) const {
    const QString path = folder(id);
    // Removing a recording that has no folder succeeds, so a repeated removal does no harm.
    if (!QFileInfo::exists(path))
        return {};
    const QString trash = m_root + QStringLiteral("/.trash-") + id;
    // One rename takes the whole recording away from folder(id) at once. If the slower deletion
    // below is cut short, tidy() finishes it at the next start.
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(trash).constData()) != 0)
        return fileError(QStringLiteral("Could not remove"), path, errno);
    syncFolder(m_root);
    QDir(trash).removeRecursively();
    return {};
}

QStringList RecordingFiles::unknownFolders(const QSet<QString>& known) const {
    QStringList unknown;
    const QDir root(m_root);
    for (const auto& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        // Applies the same test as tidy(), but deletes nothing.
        if (!known.contains(name) && !name.startsWith(QStringLiteral(".trash-")))
            unknown.append(name);
    }
    return unknown;
}

QStringList RecordingFiles::tidy(const QSet<QString>& known, const QSet<QString>& finished) const {
    QDir root(m_root);
    QStringList unknown;
    for (const auto& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name)) {
        QDir dir(root.filePath(name));
        // Checked before `known`, because a trash name is not a recording's id and would otherwise
        // be returned as an unknown folder.
        if (name.startsWith(QStringLiteral(".trash-"))) { // a deletion that was cut short
            dir.removeRecursively();
            continue;
        }
        if (!known.contains(name)) {
            unknown.append(name);
            continue;
        }
        for (const auto& temp : dir.entryList({QStringLiteral("*.tmp-*")}, QDir::Files | QDir::Hidden))
            dir.remove(temp);
        // Reached only for ids in `known`; being in `finished` alone does not get a folder's parts
        // deleted.
        if (finished.contains(name))
            removeParts(name);
    }
    return unknown;
}

Result<qint64> RecordingFiles::assemble(const QStringList& parts, const QString& target) {
    qint64 total = 0;
    // Parts are joined in list order, with one open at a time. Returning false discards the
    // temporary file and leaves `target` as it was, so one missing part fails the whole assembly.
    auto written = replaceAtomically(target, [&](int out) {
        for (const auto& part : parts) {
            Fd in(::open(QFile::encodeName(part).constData(), O_RDONLY | O_CLOEXEC));
            if (in.get() < 0 || !copyAll(in.get(), out))
                return false;
        }
        struct stat st {};
        if (::fstat(out, &st) != 0)
            return false;
        // Taken from the written file itself: parts of 5242880 and 1000 bytes give 5243880.
        total = st.st_size;
        return true;
    });
    if (!written)
        return fail(written.error());
    return total;
}

} // namespace tamsel::server
