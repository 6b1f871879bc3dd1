// VideoFramePool: a frame's memory is reused only once nothing holds the frame or its pixels, or
// only KeptFrames hold it, which then lose it.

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

    // The movie writer keeps its last picture as a KeptFrame, the encoder and the poster hold
    // theirs as frames: the next picture goes into the last one's memory only when keepers alone
    // hold it, and a keeper then gets no picture rather than the newer one.
    void keptFramesGiveWay() {
        std::optional<VideoFramePool> pool(std::in_place, 2);
        VideoFrame first = VideoFrame::allocate(64, 32, &pool.value());
        std::memset(first.y(), 7, size_t(first.yStride()) * 32 * 3 / 2);
        const uchar* firstPixels = first.y();
        const KeptFrame kept(first);
        KeptFrame alsoKept;
        alsoKept = kept;

        // Held by a frame as well (the encoder at work): the next picture gets memory of its own.
        VideoFrame second = VideoFrame::allocate(64, 32, &pool.value());
        QVERIFY(second.y() != firstPixels);
        QCOMPARE(kept.frame().y(), firstPixels);
        // Kept only, and wanted again before the next picture: the same picture comes back, and
        // while that copy lives the memory is not taken.
        first = {};
        VideoFrame again = kept.frame();
        QCOMPARE(again.y(), firstPixels);
        QCOMPARE(again.y()[0], uchar(7));
        VideoFrame third = VideoFrame::allocate(64, 32, &pool.value());
        QVERIFY(third.y() != firstPixels);
        again = {};
        second = third = {}; // now spare in the pool: taken before any kept frame's memory
        VideoFrame fourth = VideoFrame::allocate(64, 32, &pool.value());
        VideoFrame fifth = VideoFrame::allocate(64, 32, &pool.value());
        QVERIFY(fourth.y() != firstPixels && fifth.y() != firstPixels);
        QCOMPARE(kept.frame().y(), firstPixels);

        // No spare memory, kept only: the next picture takes it, and the keepers have none.
        VideoFrame sixth = VideoFrame::allocate(64, 32, &pool.value());
        QCOMPARE(sixth.y(), firstPixels);
        QVERIFY(kept.frame().isNull());
        QVERIFY(alsoKept.frame().isNull());
        QVERIFY(!kept.isNull());

        // A frame from no pool, and one whose pool is gone, are kept whole.
        VideoFrame loose = VideoFrame::allocate(64, 32);
        const uchar* loosePixels = loose.y();
        const KeptFrame keptLoose(loose);
        const KeptFrame keptSixth(sixth);
        loose = sixth = {};
        pool.reset();
        QCOMPARE(keptLoose.frame().y(), loosePixels);
        QCOMPARE(keptSixth.frame().y(), firstPixels);
        QVERIFY(kept.frame().isNull());
        fourth = fifth = {};
    }
};

QTEST_GUILESS_MAIN(VideoFrameTest)
#include "tst_video_frame.moc"
