#include "media/ffmpeg_p.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <dlfcn.h>

namespace tamsel {

namespace ffmpeg {

namespace {

// The file names of the sonames the headers describe, e.g. libavcodec.so.59.
#define TAMSEL_SONAME(library, major) "lib" #library ".so." AV_STRINGIFY(major)

[[noreturn]] void brokenInstallation(const char* what) {
    // Before the log could be routed anywhere, and for a person reading a terminal or the journal.
    std::fprintf(stderr, "tamsel: FFmpeg cannot be used: %s\n", what);
    std::abort();
}

void* open(const char* soname) {
    // Local: the symbols stay in the handle, nothing else in the process binds to them.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        brokenInstallation(dlerror());
    return handle;
}

void* find(void* library, const char* name) {
    void* function = dlsym(library, name);
    if (!function)
        brokenInstallation(dlerror());
    return function;
}

} // namespace

const Functions& functions() {
    static const Functions loaded = [] {
        void* const avutil = open(TAMSEL_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR));
        void* const swresample = open(TAMSEL_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR));
        void* const swscale = open(TAMSEL_SONAME(swscale, LIBSWSCALE_VERSION_MAJOR));
        void* const avcodec = open(TAMSEL_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR));
        void* const avformat = open(TAMSEL_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR));
        Functions f;
#define TAMSEL_FFMPEG_FIND(library, name)                                                                    \
    f.name##_ = reinterpret_cast<decltype(f.name##_)>(find(library, #name));
        TAMSEL_FFMPEG_FUNCTIONS(TAMSEL_FFMPEG_FIND)
#undef TAMSEL_FFMPEG_FIND
        return f;
    }();
    return loaded;
}

} // namespace ffmpeg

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
