#pragma once

#include "media/error.h"

#include <QFileInfo>

#include <cstring>

namespace tamsel::server {

// A file operation of the store that failed with errno `code`: "WHAT FILE: reason", the file named
// without its folder.
inline tl::unexpected<Error> fileError(const QString& what, const QString& path, int code) {
    return fail(
        Error::file(QStringLiteral("%1 %2: %3")
                        .arg(what, QFileInfo(path).fileName(), QString::fromLocal8Bit(std::strerror(code))),
                    code));
}

} // namespace tamsel::server
