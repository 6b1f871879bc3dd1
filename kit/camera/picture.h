#pragma once

#include <QtGlobal>

#include <memory>

namespace tamsel {

// A 32-bit picture with the bytes B, G, R, A in memory: QImage's Format_ARGB32 and Format_RGB32
// on a little-endian machine. Copies share the pixels. A wrapped picture borrows memory that its
// owner keeps alive and must not be written to; an allocated one owns its pixels. A null picture
// has no pixels. Safe to pass between threads once nobody writes to it.
class Picture {
public:
    Picture() = default;

    // A picture with uninitialised pixels and rows of width * 4 bytes; null when the size is not
    // positive or larger than 16384 in either direction.
    static Picture allocate(int width, int height);
    // Borrows `pixels`; `owner` is held for as long as any copy lives. Null when the size is
    // out of range, `pixels` is null or `stride` is below width * 4.
    static Picture wrap(const uchar* pixels, qsizetype stride, int width, int height,
                        std::shared_ptr<const void> owner);

    bool isNull() const { return !m_pixels; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    qsizetype stride() const { return m_stride; }
    const uchar* bits() const { return m_pixels; }
    // Writable pixels of an allocated picture; null for a wrapped one.
    uchar* mutableBits() { return m_writable ? const_cast<uchar*>(m_pixels) : nullptr; }
    // The 0xAARRGGBB value of one pixel (for tests and checks); 0 outside the picture.
    quint32 pixel(int x, int y) const;

private:
    std::shared_ptr<const void> m_owner;
    const uchar* m_pixels = nullptr;
    qsizetype m_stride = 0;
    int m_width = 0;
    int m_height = 0;
    bool m_writable = false;
};

} // namespace tamsel
