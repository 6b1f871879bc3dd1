#pragma once

// A file received over the network, written as its bytes arrive: to a temporary name beside its
// final path (the "*.tmp-*" names start-up tidying removes), then synced and renamed into place
// by commit(). Dropped uncommitted, the temporary file is removed. Main thread, like the request
// it belongs to.

#include "media/error.h"

#include <QByteArrayView>
#include <QString>

#include <memory>

namespace tamsel::server {

class UploadFile {
public:
    // Creates the temporary file for `path` (mode 0600; the folder must exist).
    static Result<std::unique_ptr<UploadFile>> create(const QString& path);
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    // Appends `bytes`. After a failure further appends do nothing and commit() reports it.
    void append(QByteArrayView bytes);
    qint64 size() const { return m_size; }
    // The temporary file's path, for checking its content before commit().
    QString temporaryPath() const { return m_temp; }
    // Syncs the file, renames it to its path and syncs the folder. Fails with the first write error.
    Result<void> commit();

private:
    UploadFile(QString path, QString temp, int fd);
    QString m_path;
    QString m_temp;
    int m_fd = -1;
    int m_error = 0;
    qint64 m_size = 0;
    bool m_committed = false;
};

} // namespace tamsel::server
