#pragma once

// Private to the engine's media code: FFmpeg's headers, RAII owners for its handles, its error
// texts and the routing of its log. Public headers never include this file.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <QLoggingCategory>
#include <QString>

#include <memory>

namespace tamsel {

// The engine's media diagnostics, FFmpeg's own messages among them; off unless enabled.
Q_DECLARE_LOGGING_CATEGORY(lcMedia)

// Sends FFmpeg's messages (warnings and worse) to lcMedia instead of stderr: the product writes
// no log of its own. Idempotent; any thread.
void routeFFmpegLog();

// FFmpeg's description of an error code.
QString avError(int code);

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;

struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

} // namespace tamsel
