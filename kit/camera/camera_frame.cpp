/*
 * Turns borrowed camera planes into a newly allocated BGRA picture, either whole or cut to the
 * centred square. The square path moves the plane pointers of a copied frame to the square's
 * corner and hands that smaller frame to the full conversion, so pixel formats are handled in one
 * place. With subsampled chroma the corner may first have to move back to a whole chroma sample,
 * and the extra column or row is then cropped from the result. Failures come back as a null
 * picture.
 */
#include "camera/camera_frame.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h> // ARGBCopy

#include <algorithm>
#include <memory>
#include <utility>

namespace tamsel {

namespace {

// Picks libyuv's YUV to RGB coefficients. BT.601 leaves the switch for the final return, so a
// value outside the enum is treated as BT.601 too.
const libyuv::YuvConstants* constantsFor(CameraFrame::Matrix matrix, bool fullRange) {
    switch (matrix) {
    case CameraFrame::Matrix::bt709:
        return fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case CameraFrame::Matrix::bt2020:
        return fullRange ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    case CameraFrame::Matrix::bt601:
        break;
    }
    return fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

int planesNeeded(CameraFrame::Layout layout) {
    switch (layout) {
    case CameraFrame::Layout::NV12:
    case CameraFrame::Layout::NV21:
        return 2;
    case CameraFrame::Layout::I420:
    case CameraFrame::Layout::YV12:
        return 3;
    default:
        return 1;
    }
}

// How many pixels share a chroma sample across and down: the square must start on a multiple.
std::pair<int, int> chromaBlock(CameraFrame::Layout layout) {
    switch (layout) {
    case CameraFrame::Layout::NV12:
    case CameraFrame::Layout::NV21:
    case CameraFrame::Layout::I420:
    case CameraFrame::Layout::YV12:
        return {2, 2};
    // Packed 4:2:2 shares chroma between two neighbouring pixels, but each row has its own, so any
    // row can start the part.
    case CameraFrame::Layout::YUYV:
    case CameraFrame::Layout::UYVY:
        return {2, 1};
    default:
        return {1, 1};
    }
}

} // namespace

Picture CameraFrame::toSquarePicture() const {
    if (width <= 0 || height <= 0)
        return {};
    const int side = std::min(width, height);
    const int x = (width - side) / 2, y = (height - side) / 2;
    const auto [across, down] = chromaBlock(layout);
    // The part converted starts on a whole chroma sample at or before the square.
    const int left = x - x % across, top = y - y % down;
    // Copies only the description; the pixels stay borrowed and the strides unchanged. For 1366 ×
    // 768 NV12, x is 299 and left is 298, so the part is 769 wide.
    CameraFrame part = *this;
    part.width = x + side - left;
    part.height = y + side - top;
    // Must come before the pointers are moved: a null plane plus an offset would no longer look
    // null to toPicture().
    for (int i = 0; i < planesNeeded(layout); ++i)
        if (!planes[size_t(i)] || strides[size_t(i)] <= 0)
            return {};
    switch (layout) {
    case Layout::BGRA:
    case Layout::RGBA:
    case Layout::ARGB:
    case Layout::ABGR:
        part.planes[0] += qsizetype(top) * strides[0] + left * 4;
        break;
    case Layout::YUYV:
    case Layout::UYVY:
        // An even left keeps this on a four-byte group; starting halfway would exchange U and V.
        part.planes[0] += qsizetype(top) * strides[0] + left * 2;
        break;
    case Layout::NV12:
    case Layout::NV21:
        part.planes[0] += qsizetype(top) * strides[0] + left;
        part.planes[1] += qsizetype(top / 2) * strides[1] + left; // U and V for each two pixels
        break;
    case Layout::I420:
    case Layout::YV12:
        part.planes[0] += qsizetype(top) * strides[0] + left;
        part.planes[1] += qsizetype(top / 2) * strides[1] + left / 2;
        part.planes[2] += qsizetype(top / 2) * strides[2] + left / 2;
        break;
    }
    const Picture converted = part.toPicture();
    if (converted.isNull() || (left == x && top == y))
        return converted;
    // The square is a view into the larger conversion, at that picture's stride, so the owner
    // travels with it. In the 1366 × 768 case it starts 4 bytes into each row.
    auto held = std::make_shared<Picture>(converted);
    return Picture::wrap(held->bits() + qsizetype(y - top) * held->stride() + (x - left) * 4, held->stride(),
                         side, side, held);
}

Picture CameraFrame::toPicture() const {
    for (int i = 0; i < planesNeeded(layout); ++i)
        if (!planes[size_t(i)] || strides[size_t(i)] <= 0)
            return {};
    Picture out = Picture::allocate(width, height);
    if (out.isNull())
        return {};
    uchar* dst = out.mutableBits();
    const int dstStride = int(out.stride());
    const auto* yuv = constantsFor(matrix, fullRange);
    // Stays a failure if no case matches the layout.
    int rc = -1;
    switch (layout) {
    case Layout::BGRA:
        rc = libyuv::ARGBCopy(planes[0], strides[0], dst, dstStride, width, height);
        break;
    // libyuv names formats by little-endian word, the reverse of the byte order used here: its
    // ARGB is bytes B, G, R, A.
    case Layout::RGBA:
        rc = libyuv::ABGRToARGB(planes[0], strides[0], dst, dstStride, width, height);
        break;
    case Layout::ARGB:
        rc = libyuv::BGRAToARGB(planes[0], strides[0], dst, dstStride, width, height);
        break;
    case Layout::ABGR:
        rc = libyuv::RGBAToARGB(planes[0], strides[0], dst, dstStride, width, height);
        break;
    case Layout::NV12:
        rc = libyuv::NV12ToARGBMatrix(planes[0], strides[0], planes[1], strides[1], dst, dstStride, yuv,
                                      width, height);
        break;
    case Layout::NV21:
        rc = libyuv::NV21ToARGBMatrix(planes[0], strides[0], planes[1], strides[1], dst, dstStride, yuv,
                                      width, height);
        break;
    case Layout::I420:
        rc = libyuv::I420ToARGBMatrix(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2],
                                      dst, dstStride, yuv, width, height);
        break;
    case Layout::YV12:
        // V is stored before U, so planes 2 and 1 are swapped to give libyuv U first.
        rc = libyuv::I420ToARGBMatrix(planes[0], strides[0], planes[2], strides[2], planes[1], strides[1],
                                      dst, dstStride, yuv, width, height);
        break;
    case Layout::YUYV:
        rc = libyuv::YUY2ToARGB(planes[0], strides[0], dst, dstStride, width, height);
        break;
    case Layout::UYVY:
        rc = libyuv::UYVYToARGB(planes[0], strides[0], dst, dstStride, width, height);
        break;
    }
    return rc == 0 ? out : Picture();
}

} // namespace tamsel
