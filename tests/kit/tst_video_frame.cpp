// VideoFramePool: a frame's memory is reused only once nothing holds the frame or its pixels.

#include "media/video_frame.h"

#include <QtTest>

#include <cstring>
#include <optional>

using namespace tamsel;

class VideoFrameTest : public QObject {
    Q_OBJECT

private slots:
    void poolReusesOnlyReleasedMemory() {
        std::optional<VideoFramePool> pool(std::in_place, 2);
        VideoFrame first = VideoFrame::allocate(64, 32, &pool.value());
        QVERIFY(!first.isNull());
        std::memset(first.y(), 7, size_t(first.yStride()) * 32 * 3 / 2);
        const uchar* firstPixels = first.y();

        // A copy of the frame, or a holder of its pixels (as the encoder keeps one), keeps the
        // memory from the next frame.
        VideoFrame copy = first;
        first = {};
        VideoFrame second = VideoFrame::allocate(64, 32, &pool.value());
        QVERIFY(second.y() != firstPixels);
        std::shared_ptr<const void> held = copy.pixels();
        copy = {};
        VideoFrame third = VideoFrame::allocate(64, 32, &pool.value());
        QVERIFY(third.y() != firstPixels);
        QCOMPARE(firstPixels[0], uchar(7)); // still the first frame's, untouched

        // Once the last holder is gone the memory comes back, for a frame of its size only.
        held.reset();
        VideoFrame otherSize = VideoFrame::allocate(64, 16, &pool.value());
        QVERIFY(otherSize.y() != firstPixels);
        VideoFrame reused = VideoFrame::allocate(64, 32, &pool.value());
        QCOMPARE(reused.y(), firstPixels);
        QCOMPARE(reused.width(), 64);
        QCOMPARE(reused.height(), 32);

        // Frames outlive their pool.
        const VideoFrame converted =
            VideoFrame::fromBGRA(std::vector<uchar>(64 * 4 * 32, 0xff).data(), 64 * 4, 64, 32, &pool.value());
        pool.reset();
        QCOMPARE(converted.y()[0], uchar(235)); // white, video range
        second = third = otherSize = reused = {};
    }
};

QTEST_GUILESS_MAIN(VideoFrameTest)
#include "tst_video_frame.moc"
