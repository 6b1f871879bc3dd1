#pragma once

#include "media/error.h"

#include <QString>

namespace tamsel {

// Durability on a machine that may lose power: written data and folder entries sit in the
// kernel's memory until they are synced, for up to half a minute on a desktop (longer on some).

// Waits until what was written to `fd` is on the disk (fdatasync). Fails with errno's error
// (EIO: the data may be lost). Blocks: never on a thread that must keep pace with the capture.
Result<void> syncData(int fd, const QString& path);

// Waits until the entries of `folder` (files created, renamed or removed in it) are on the
// disk. Fails with errno's error. Blocks.
Result<void> syncFolder(const QString& folder);

} // namespace tamsel
