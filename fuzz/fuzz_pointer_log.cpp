// Feeds arbitrary bytes to the pointer.json reader. A document that reads must write back to
// bytes that read to the same log, and its two side documents must be producible.

#include "storage/pointer_log.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto log = tamsel::PointerLog::fromJSON(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!log)
        return 0;

    const QByteArray written = log->toJSON();
    const auto again = tamsel::PointerLog::fromJSON(written);
    if (!again || !(*again == *log) || again->toJSON() != written)
        __builtin_trap();

    // A decoded log holds only finite numbers, so each side document exists when it should.
    if (log->cursorJSON().has_value() != (log->points.size() >= 2))
        __builtin_trap();
    if (log->eventsJSON().has_value() != !log->clicks.isEmpty())
        __builtin_trap();
    return 0;
}
