/*
 * Software alpha blending of a small premultiplied image onto an opaque picture, with shortcuts
 * for fully transparent and fully opaque source pixels.
 */
#include "capture/cursor_image.h"

#include <QRect>

#include <algorithm>

namespace tamsel {

void blendCursor(uchar* pixels, int stride, int width, int height, const uint32_t* cursor, QSize size,
                 QPoint at) {
    // Clipping keeps the offset into the image: with `at` at x = -3, column 0 reads source column
    // 3. Without overlap neither loop runs.
    const QRect target = QRect(at, size) & QRect(0, 0, width, height);
    for (int y = target.top(); y <= target.bottom(); ++y) {
        const uint32_t* source = cursor + size_t(y - at.y()) * size.width();
        auto* row = reinterpret_cast<uint32_t*>(pixels + size_t(y) * stride);
        for (int x = target.left(); x <= target.right(); ++x) {
            const uint32_t s = source[x - at.x()];
            const uint32_t alpha = s >> 24;
            if (alpha == 0)
                continue;
            uint32_t& d = row[x];
            if (alpha == 255) {
                d = s;
                continue;
            }
            // Premultiplied: d = s + d * (1 - a), per channel.
            uint32_t out = 0xff000000u;
            for (int shift = 0; shift < 24; shift += 8) {
                const uint32_t sc = (s >> shift) & 0xff;
                const uint32_t dc = (d >> shift) & 0xff;
                // Alpha 128, sc 64 and dc 200 give 64 + 100 = 164; the cap keeps a channel from
                // spilling into the next.
                out |= std::min(255u, sc + (dc * (255 - alpha) + 127) / 255) << shift;
            }
            d = out;
        }
    }
}

} // namespace tamsel
