#include "media/ffmpeg_p.h"

#include <array>
#include <mutex>

namespace tamsel {

// Off unless a logging rule (or `tamsel --verbose`) turns it on: the product writes no log by default.
Q_LOGGING_CATEGORY(lcMedia, "tamsel.media", QtFatalMsg)

void routeFFmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback([](void* avcl, int level, const char* format, va_list args) {
            if (level > AV_LOG_WARNING || !lcMedia().isDebugEnabled())
                return;
            char line[1024];
            int prefix = 1;
            av_log_format_line(avcl, level, format, args, line, sizeof line, &prefix);
            qCDebug(lcMedia).noquote() << QString::fromUtf8(line).trimmed();
        });
    });
}

QString avError(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return QString::fromUtf8(text.data());
}

} // namespace tamsel
