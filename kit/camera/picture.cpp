/*
 * Builds pictures over new or borrowed memory, with one shared owner holding the pixels for every
 * copy. Both factories check the size first and return a null picture when it is out of range.
 */
#include "camera/picture.h"

#include <cstring>

namespace tamsel {

namespace {

// Caps an allocation at 16384 × 4 × 16384 bytes, which is 1 GiB.
constexpr int maxSide = 16384;

bool validSize(int width, int height) {
    return width > 0 && height > 0 && width <= maxSide && height <= maxSide;
}

} // namespace

Picture Picture::allocate(int width, int height) {
    if (!validSize(width, height))
        return {};
    const qsizetype stride = qsizetype(width) * 4;
    std::shared_ptr<uchar[]> storage(new uchar[size_t(stride) * size_t(height)]);
    Picture p;
    // Taken before the move below empties `storage`.
    p.m_pixels = storage.get();
    p.m_owner = std::move(storage);
    p.m_stride = stride;
    p.m_width = width;
    p.m_height = height;
    p.m_writable = true;
    return p;
}

Picture Picture::wrap(const uchar* pixels, qsizetype stride, int width, int height,
                      std::shared_ptr<const void> owner) {
    if (!pixels || !validSize(width, height) || stride < qsizetype(width) * 4)
        return {};
    Picture p;
    p.m_owner = std::move(owner);
    p.m_pixels = pixels;
    p.m_stride = stride;
    p.m_width = width;
    p.m_height = height;
    return p;
}

quint32 Picture::pixel(int x, int y) const {
    if (isNull() || x < 0 || y < 0 || x >= m_width || y >= m_height)
        return 0;
    const uchar* p = m_pixels + y * m_stride + x * 4;
    // Bytes 0D 0B 0A FF in memory give 0xFF0A0B0D.
    return quint32(p[3]) << 24 | quint32(p[2]) << 16 | quint32(p[1]) << 8 | p[0];
}

} // namespace tamsel
