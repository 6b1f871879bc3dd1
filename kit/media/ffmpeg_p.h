/*
 * Lets media code call FFmpeg by its usual names while each call goes through a table of function
 * pointers filled at run time. TAMSEL_FFMPEG_FUNCTIONS drives it: Functions expands the list into
 * members, functions() expands it again into symbol lookups, and the macros further down turn each
 * name into a read of its member. The order matters: FFmpeg's headers come first, then the table,
 * which needs their real declarations, and then the macros that hide those names. The unique_ptr
 * owners at the end free their handles through the same macros, so they depend on the table too.
 */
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

// FFmpeg's libraries are opened on the first call into them, not linked: with all that libavcodec
// and libavformat pull in (some eighty libraries of other codecs, protocols and devices), linking
// them cost a waiting tray application 16 MiB of resident memory it never used. Every FFmpeg
// function the engine calls is listed here once; its name then stands for the loaded function, so
// the media code reads as plain FFmpeg. A function missing from the list fails the kit's link
// (it links with --no-undefined); the libraries are the ones whose headers were compiled against.
#define TAMSEL_FFMPEG_FUNCTIONS(X)                                                                           \
    X(avutil, av_buffer_create)                                                                              \
    X(avutil, av_channel_layout_copy)                                                                        \
    X(avutil, av_channel_layout_default)                                                                     \
    X(avutil, av_channel_layout_uninit)                                                                      \
    X(avutil, av_compare_ts)                                                                                 \
    X(avutil, av_dict_free)                                                                                  \
    X(avutil, av_dict_set)                                                                                   \
    X(avutil, av_frame_alloc)                                                                                \
    X(avutil, av_frame_free)                                                                                 \
    X(avutil, av_frame_get_buffer)                                                                           \
    X(avutil, av_frame_unref)                                                                                \
    X(avutil, av_free)                                                                                       \
    X(avutil, av_freep)                                                                                      \
    X(avutil, av_log_format_line)                                                                            \
    X(avutil, av_log_set_callback)                                                                           \
    X(avutil, av_malloc)                                                                                     \
    X(avutil, av_opt_set)                                                                                    \
    X(avutil, av_opt_set_int)                                                                                \
    X(avutil, av_strerror)                                                                                   \
    X(swresample, swr_alloc_set_opts2)                                                                       \
    X(swresample, swr_convert)                                                                               \
    X(swresample, swr_free)                                                                                  \
    X(swresample, swr_get_out_samples)                                                                       \
    X(swresample, swr_init)                                                                                  \
    X(swresample, swr_set_compensation)                                                                      \
    X(swresample, swr_set_matrix)                                                                            \
    X(swscale, sws_alloc_context)                                                                            \
    X(swscale, sws_freeContext)                                                                              \
    X(swscale, sws_init_context)                                                                             \
    X(swscale, sws_scale)                                                                                    \
    X(avcodec, av_packet_alloc)                                                                              \
    X(avcodec, av_packet_free)                                                                               \
    X(avcodec, av_packet_rescale_ts)                                                                         \
    X(avcodec, av_packet_unref)                                                                              \
    X(avcodec, avcodec_alloc_context3)                                                                       \
    X(avcodec, avcodec_find_decoder)                                                                         \
    X(avcodec, avcodec_find_encoder_by_name)                                                                 \
    X(avcodec, avcodec_free_context)                                                                         \
    X(avcodec, avcodec_open2)                                                                                \
    X(avcodec, avcodec_parameters_from_context)                                                              \
    X(avcodec, avcodec_parameters_to_context)                                                                \
    X(avcodec, avcodec_receive_frame)                                                                        \
    X(avcodec, avcodec_receive_packet)                                                                       \
    X(avcodec, avcodec_send_frame)                                                                           \
    X(avcodec, avcodec_send_packet)                                                                          \
    X(avformat, av_find_input_format)                                                                        \
    X(avformat, av_read_frame)                                                                               \
    X(avformat, av_write_frame)                                                                              \
    X(avformat, av_write_trailer)                                                                            \
    X(avformat, avformat_alloc_context)                                                                      \
    X(avformat, avformat_alloc_output_context2)                                                              \
    X(avformat, avformat_close_input)                                                                        \
    X(avformat, avformat_find_stream_info)                                                                   \
    X(avformat, avformat_free_context)                                                                       \
    X(avformat, avformat_init_output)                                                                        \
    X(avformat, avformat_new_stream)                                                                         \
    X(avformat, avformat_open_input)                                                                         \
    X(avformat, avformat_write_header)                                                                       \
    X(avformat, avio_alloc_context)                                                                          \
    X(avformat, avio_context_free)                                                                           \
    X(avformat, avio_flush)
namespace tamsel::ffmpeg {

// One pointer per entry in the list. functions() fills a local copy and returns it only after
// every lookup succeeded, so callers never see the null defaults and need no check. The struct
// must stay above the name macros: once av_free is a macro, &::av_free would expand to an
// expression in parentheses after the ::, which does not compile. It holds nothing but plain
// pointers and functions() does not close the libraries, so the table can still be used by
// destructors that run at process exit.
struct Functions {
// X(avutil, av_free) becomes a member av_free_ with the type of a pointer to av_free, taken from
// FFmpeg's own declaration, so a wrong argument in a call is still a compile error. decltype does
// not evaluate its operand, so naming the function here creates no symbol for the linker to
// resolve. The library argument is unused here; functions() needs it to choose the handle to
// search.
#define TAMSEL_FFMPEG_MEMBER(library, name) decltype(&::name) name##_ = nullptr;
    // A function listed twice would declare the same member twice and fail to compile.
    TAMSEL_FFMPEG_FUNCTIONS(TAMSEL_FFMPEG_MEMBER)
#undef TAMSEL_FFMPEG_MEMBER
};

// The functions, the libraries opened on the first call from any thread. A library or function
// that cannot be found ends the process with its name: the package depends on them, so that is a
// broken installation, which no caller could work around.
const Functions& functions();

} // namespace tamsel::ffmpeg

// Reads one pointer from the table; the first use anywhere opens all five libraries, later uses
// cost the check of an initialised static and an indirect call. The argument is pasted to the
// underscore before it can be expanded, so av_free gives av_free_ and not the av_free macro again.
// The outer parentheses let the result be called or passed on like a function name.
#define TAMSEL_FFMPEG(name) (::tamsel::ffmpeg::functions().name##_)
// A new function needs two edits: an entry in the list and a line here, because a macro cannot
// expand to a #define. With the line but no entry, its use fails to compile for want of a member;
// with the entry but no line, calls go to the plain symbol and the link fails. The macros take no
// arguments, so a name passed as a callback also yields the loaded pointer. They ignore scope as
// well: a variable or method with one of these names is rewritten too.
#define av_buffer_create TAMSEL_FFMPEG(av_buffer_create)
#define av_channel_layout_copy TAMSEL_FFMPEG(av_channel_layout_copy)
#define av_channel_layout_default TAMSEL_FFMPEG(av_channel_layout_default)
#define av_channel_layout_uninit TAMSEL_FFMPEG(av_channel_layout_uninit)
#define av_compare_ts TAMSEL_FFMPEG(av_compare_ts)
#define av_dict_free TAMSEL_FFMPEG(av_dict_free)
#define av_dict_set TAMSEL_FFMPEG(av_dict_set)
#define av_frame_alloc TAMSEL_FFMPEG(av_frame_alloc)
#define av_frame_free TAMSEL_FFMPEG(av_frame_free)
#define av_frame_get_buffer TAMSEL_FFMPEG(av_frame_get_buffer)
#define av_frame_unref TAMSEL_FFMPEG(av_frame_unref)
#define av_free TAMSEL_FFMPEG(av_free)
#define av_freep TAMSEL_FFMPEG(av_freep)
// The log callback calls this from inside FFmpeg. The table is complete by then, because the
// callback itself can only be installed through the table.
#define av_log_format_line TAMSEL_FFMPEG(av_log_format_line)
// routeFFmpegLog() calls this, so merely routing the log already opens all the libraries. A
// process that should stay small must not do that before it needs FFmpeg.
#define av_log_set_callback TAMSEL_FFMPEG(av_log_set_callback)
#define av_malloc TAMSEL_FFMPEG(av_malloc)
#define av_opt_set TAMSEL_FFMPEG(av_opt_set)
#define av_opt_set_int TAMSEL_FFMPEG(av_opt_set_int)
// avError() calls this directly. FFmpeg's av_err2str would not do: it relies on an inline function
// in FFmpeg's header, which was parsed before this macro existed and so refers to the plain
// symbol.
#define av_strerror TAMSEL_FFMPEG(av_strerror)
#define swr_alloc_set_opts2 TAMSEL_FFMPEG(swr_alloc_set_opts2)
#define swr_convert TAMSEL_FFMPEG(swr_convert)
#define swr_free TAMSEL_FFMPEG(swr_free)
#define swr_get_out_samples TAMSEL_FFMPEG(swr_get_out_samples)
#define swr_init TAMSEL_FFMPEG(swr_init)
#define swr_set_compensation TAMSEL_FFMPEG(swr_set_compensation)
#define swr_set_matrix TAMSEL_FFMPEG(swr_set_matrix)
#define sws_alloc_context TAMSEL_FFMPEG(sws_alloc_context)
#define sws_freeContext TAMSEL_FFMPEG(sws_freeContext)
#define sws_init_context TAMSEL_FFMPEG(sws_init_context)
#define sws_scale TAMSEL_FFMPEG(sws_scale)
#define av_packet_alloc TAMSEL_FFMPEG(av_packet_alloc)
#define av_packet_free TAMSEL_FFMPEG(av_packet_free)
#define av_packet_rescale_ts TAMSEL_FFMPEG(av_packet_rescale_ts)
#define av_packet_unref TAMSEL_FFMPEG(av_packet_unref)
#define avcodec_alloc_context3 TAMSEL_FFMPEG(avcodec_alloc_context3)
#define avcodec_find_decoder TAMSEL_FFMPEG(avcodec_find_decoder)
#define avcodec_find_encoder_by_name TAMSEL_FFMPEG(avcodec_find_encoder_by_name)
#define avcodec_free_context TAMSEL_FFMPEG(avcodec_free_context)
#define avcodec_open2 TAMSEL_FFMPEG(avcodec_open2)
#define avcodec_parameters_from_context TAMSEL_FFMPEG(avcodec_parameters_from_context)
#define avcodec_parameters_to_context TAMSEL_FFMPEG(avcodec_parameters_to_context)
#define avcodec_receive_frame TAMSEL_FFMPEG(avcodec_receive_frame)
#define avcodec_receive_packet TAMSEL_FFMPEG(avcodec_receive_packet)
#define avcodec_send_frame TAMSEL_FFMPEG(avcodec_send_frame)
#define avcodec_send_packet TAMSEL_FFMPEG(avcodec_send_packet)
#define av_find_input_format TAMSEL_FFMPEG(av_find_input_format)
#define av_read_frame TAMSEL_FFMPEG(av_read_frame)
#define av_write_frame TAMSEL_FFMPEG(av_write_frame)
#define av_write_trailer TAMSEL_FFMPEG(av_write_trailer)
#define avformat_alloc_context TAMSEL_FFMPEG(avformat_alloc_context)
#define avformat_alloc_output_context2 TAMSEL_FFMPEG(avformat_alloc_output_context2)
#define avformat_close_input TAMSEL_FFMPEG(avformat_close_input)
#define avformat_find_stream_info TAMSEL_FFMPEG(avformat_find_stream_info)
#define avformat_free_context TAMSEL_FFMPEG(avformat_free_context)
#define avformat_init_output TAMSEL_FFMPEG(avformat_init_output)
#define avformat_new_stream TAMSEL_FFMPEG(avformat_new_stream)
// Frees a context passed in by the caller when it fails, so an InputPtr must not own that context
// during the call. Open with a raw pointer and wrap it once the call has succeeded.
#define avformat_open_input TAMSEL_FFMPEG(avformat_open_input)
#define avformat_write_header TAMSEL_FFMPEG(avformat_write_header)
#define avio_alloc_context TAMSEL_FFMPEG(avio_alloc_context)
#define avio_context_free TAMSEL_FFMPEG(avio_context_free)
#define avio_flush TAMSEL_FFMPEG(avio_flush)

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

// The pattern for the owners below: unique_ptr hands over its pointer by value, and FFmpeg's free
// function sets that local copy to null, which is harmless because unique_ptr has already let go
// of it. unique_ptr does not call the deleter for null, so an empty owner never reaches the
// function table.
struct CodecContextFree {
    // Closes the codec as well as freeing the context, so no separate close call is needed.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;

// Freeing a frame drops its references to the sample or picture buffers; a buffer that another
// frame still references stays alive. To reuse the frame itself, call av_frame_unref on it and
// keep the owner.
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// As with frames, this releases the packet's reference to its data together with the packet;
// av_packet_unref empties it for reuse.
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// For contexts used for reading. One made by avformat_alloc_output_context2 must be freed with
// avformat_free_context, so it does not belong in an InputPtr.
struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;

// swr_alloc_set_opts2 writes through a pointer to a pointer, so it needs a raw variable that is
// wrapped afterwards.
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

struct SwsFree {
    // Unlike the other free functions here, this one takes the pointer itself, not its address.
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

} // namespace tamsel
