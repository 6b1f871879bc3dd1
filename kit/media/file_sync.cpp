/*
 * Turns fdatasync and fsync into Results, so callers learn whether file data or folder entries
 * reached the disk. Both functions repeat a sync that a signal interrupted and report other
 * failures through syncError, with the path and errno.
 */
#include "media/file_sync.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tamsel {

namespace {

Error syncError(const QString& path, int code) {
    return Error::file(QStringLiteral("Could not save %1 to the disk: %2.")
                           .arg(path, QString::fromLocal8Bit(strerror(code))),
                       code);
}

} // namespace

Result<void> syncData(int fd, const QString& path) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR)
            return fail(syncError(path, errno));
    }
    return {};
}

Result<void> syncFolder(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(syncError(folder, errno));
    int rc;
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    // Saved before close(), which may overwrite errno.
    const int code = errno;
    ::close(fd);
    if (rc != 0)
        return fail(syncError(folder, code));
    return {};
}

} // namespace tamsel
