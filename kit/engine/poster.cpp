#include "engine/poster_p.h"

#include "media/ffmpeg_p.h"
#include "storage/recording_store.h"

#include <QFile>

#include <turbojpeg.h>

#include <cmath>
#include <vector>

namespace tamsel {

namespace {

struct CompressorFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};

} // namespace

bool savePoster(VideoFrame frame, const QString& path) {
    if (frame.isNull())
        return false;
    const int width = frame.width();
    const int height = frame.height();
    const double k = std::min(double(posterMaxWidth) / width, 1.0);
    const int outWidth = std::max(1, int(std::lround(width * k)));
    const int outHeight = std::max(1, int(std::lround(height * k)));

    // NV12 in video range to planar 4:2:0 in full range, the same BT.601 matrix on both sides.
    routeFFmpegLog();
    // The ranges are set before the context is initialised: set afterwards, the plain copy it
    // picks when the size stays the same would ignore them.
    SwsPtr scale(sws_alloc_context());
    if (!scale)
        return false;
    SwsContext* s = scale.get();
    av_opt_set_int(s, "srcw", width, 0);
    av_opt_set_int(s, "srch", height, 0);
    av_opt_set_int(s, "src_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(s, "src_range", 0, 0);
    av_opt_set_int(s, "dstw", outWidth, 0);
    av_opt_set_int(s, "dsth", outHeight, 0);
    av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(s, "dst_range", 1, 0);
    av_opt_set_int(s, "sws_flags", SWS_AREA, 0);
    if (sws_init_context(s, nullptr, nullptr) < 0)
        return false;
    // libswscale's vector code writes whole blocks past the end of a row: rows on 64-byte
    // strides, and a spare row at the end of each plane.
    const auto padded = [](int bytes) { return (bytes + 63) / 64 * 64; };
    const int chromaHeight = (outHeight + 1) / 2;
    const int dstStrides[4] = {padded(outWidth), padded((outWidth + 1) / 2), padded((outWidth + 1) / 2), 0};
    std::vector<uint8_t> y(static_cast<size_t>(dstStrides[0]) * static_cast<size_t>(outHeight + 1));
    std::vector<uint8_t> u(static_cast<size_t>(dstStrides[1]) * static_cast<size_t>(chromaHeight + 1));
    std::vector<uint8_t> v(static_cast<size_t>(dstStrides[2]) * static_cast<size_t>(chromaHeight + 1));
    const uint8_t* src[] = {frame.y(), frame.uv(), nullptr, nullptr};
    const int srcStrides[] = {frame.yStride(), frame.uvStride(), 0, 0};
    uint8_t* dst[] = {y.data(), u.data(), v.data(), nullptr};
    if (sws_scale(scale.get(), src, srcStrides, 0, height, dst, dstStrides) != outHeight)
        return false;
    frame = {};

    std::unique_ptr<void, CompressorFree> compressor(tjInitCompress());
    if (!compressor)
        return false;
    const unsigned char* planes[] = {y.data(), u.data(), v.data()};
    unsigned char* jpeg = nullptr;
    unsigned long jpegBytes = 0;
    const int rc = tjCompressFromYUVPlanes(compressor.get(), planes, outWidth, dstStrides, outHeight,
                                           TJSAMP_420, &jpeg, &jpegBytes, 85, 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
    if (rc != 0)
        return false;

    // Replaced atomically and synced: after a power cut the poster is whole or absent.
    return bool(writeAtomically(
        path, QByteArray::fromRawData(reinterpret_cast<const char*>(jpeg), qsizetype(jpegBytes))));
}

} // namespace tamsel
