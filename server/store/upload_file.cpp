/*
 * Writes a file so that its final name never shows a half-written state: bytes go to a temporary
 * file beside it, and commit syncs and renames that into place. Errors in append are remembered
 * and come out at commit; without a successful commit the destructor deletes the temporary file.
 */
#include "store/upload_file.h"

#include "secrets.h"
#include "store/file_error.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tamsel::server {

Result<std::unique_ptr<UploadFile>> UploadFile::create(const QString& path) {
    // In the same folder as the target, because rename cannot cross file systems.
    const QString temp = path + QStringLiteral(".tmp-") + newSecretHex(6);
    const int fd = ::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fileError(QStringLiteral("Could not create"), path, errno);
    return std::unique_ptr<UploadFile>(new UploadFile(path, temp, fd));
}

UploadFile::UploadFile(QString path, QString temp, int fd)
    : m_path(std::move(path))
    , m_temp(std::move(temp))
    , m_fd(fd) {}

UploadFile::~UploadFile() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_committed)
        ::unlink(QFile::encodeName(m_temp).constData());
}

void UploadFile::append(QByteArrayView bytes) {
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    // A write may take only part: of 10 bytes perhaps 4, and the loop goes on with the other 6. An
    // interrupted call is repeated; any other error stops this and later appends.
    while (left > 0 && m_error == 0) {
        const ssize_t n = ::write(m_fd, data, size_t(left));
        if (n < 0) {
            if (errno != EINTR)
                m_error = errno;
            continue;
        }
        data += n;
        left -= n;
        m_size += n;
    }
}

Result<void> UploadFile::commit() {
    if (m_error != 0)
        return fileError(QStringLiteral("Could not write"), m_path, m_error);
    // Synced before the rename, or a crash could leave the final name on incomplete contents.
    if (::fsync(m_fd) != 0)
        return fileError(QStringLiteral("Could not write"), m_path, errno);
    // Cleared first, so that the destructor does not close the descriptor again, even if this
    // close fails.
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0)
        return fileError(QStringLiteral("Could not write"), m_path, errno);
    if (::rename(QFile::encodeName(m_temp).constData(), QFile::encodeName(m_path).constData()) != 0)
        return fileError(QStringLiteral("Could not write"), m_path, errno);
    m_committed = true;
    // The rename itself is durable only once the folder is synced.
    const int dir = ::open(QFile::encodeName(QFileInfo(m_path).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

} // namespace tamsel::server
