#pragma once

// A part body for TamselAPI::putPart: bytes in an anonymous in-memory file, open for reading.

#include "service/api.h"

#include <QByteArray>

#include <sys/mman.h>
#include <unistd.h>

namespace tamsel::test {

class PartFile {
public:
    // The file holds `before`, then `bytes`, then `after`; range() is the stretch of `bytes`.
    explicit PartFile(const QByteArray& bytes, const QByteArray& before = {}, const QByteArray& after = {})
        : m_fd(memfd_create("part", MFD_CLOEXEC))
        , m_start(before.size())
        , m_end(before.size() + bytes.size()) {
        const QByteArray all = before + bytes + after;
        if (m_fd >= 0 && ::write(m_fd, all.constData(), size_t(all.size())) != all.size()) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~PartFile() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    FileRange range() const { return {m_fd, m_start, m_end}; }

private:
    int m_fd;
    qint64 m_start;
    qint64 m_end;
};

} // namespace tamsel::test
