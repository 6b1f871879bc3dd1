// Feeds arbitrary bytes to the recording.json reader: it must answer a record or none, never
// crash, and a record it accepts must survive being written and read again.

#include "storage/recording_store.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto record = tamsel::SavedRecording::fromJSON(bytes);
    if (!record)
        return 0;
    const auto again = tamsel::SavedRecording::fromJSON(record->toJSON());
    if (!again)
        std::abort();
    return 0;
}
