// The cursor of a cast that carries it as metadata (the portal's metadata mode on GNOME and KDE):
// drawn by us into every picture at the right place and scaled with it, a move of the cursor
// alone making a new frame, a hidden cursor drawing nothing, and the pointer's position told to
// the recording's pointer log in the source's coordinates. The portal of the test world offers no metadata
// mode, so a producer of our own (tests/support/pipewire_producer) sends the cast on the world's
// PipeWire; our stream reads it as it reads a portal's.

#include "command_run.h"
#include "media.h"
#include "pipewire_producer.h"
#include "service_process.h"
#include "wayland_world.h"

#include "capture/capture_stream.h"
#include "capture/portal/pipewire_stream.h"
#include "capture/portal/portal_session.h"
#include "engine/recorder.h"
#include "media/serial_executor.h"
#include "storage/uploader.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <memory>

using namespace tamsel;
using test::near;
using test::yuvAt;
using test::yuvOf;
using tamsel::test::PipeWireProducer;
using tamsel::test::WaylandWorld;

namespace {

constexpr QSize pictureSize(320, 240);
const QRect sourceFrame(QPoint(100, 50), pictureSize); // where the cast sits on the desktop
constexpr quint32 background = 0x2060e0;
constexpr QSize imageSize(16, 16);

QString describe(const std::array<int, 3>& yuv) {
    return QStringLiteral("(%1, %2, %3)").arg(yuv[0]).arg(yuv[1]).arg(yuv[2]);
}

// The premultiplied colour `argb` over the opaque `rgb`, as a cursor is blended in.
quint32 over(quint32 argb, quint32 rgb) {
    const quint32 alpha = argb >> 24;
    quint32 out = 0;
    for (int shift = 0; shift < 24; shift += 8)
        out |=
            std::min(255u, ((argb >> shift) & 0xff) + (((rgb >> shift) & 0xff) * (255 - alpha) + 127) / 255)
            << shift;
    return out;
}

// A cast from our producer into a CaptureStream, as a recording runs it.
struct Cast {
    PipeWireProducer producer;
    SerialExecutor queue{QStringLiteral("test.writer")};
    // The writer queue's: the newest frame and every frame's stamp.
    VideoFrame last;
    QList<double> stamps;
    std::shared_ptr<portal::PipeWireStream> stream;
    std::unique_ptr<CaptureStream> capture;
    double scale = 1;

    qsizetype frames() {
        qsizetype n = 0;
        queue.sync([&] { n = stamps.size(); });
        return n;
    }
    VideoFrame newest() {
        VideoFrame f;
        queue.sync([&] { f = last; });
        return f;
    }
    // What the newest frame shows at (x, y) of the producer's picture.
    std::array<int, 3> seen(int x, int y) {
        return yuvAt(newest(), int(x * scale + scale / 2), int(y * scale + scale / 2));
    }
    ~Cast() {
        if (capture)
            capture->stop();
    }
};

// The image of every case: opaque green, unless a case says otherwise.
PipeWireProducer::Image image(quint32 argb = 0xff20c040, uint32_t format = SPA_VIDEO_FORMAT_BGRA,
                              QSize size = imageSize) {
    return PipeWireProducer::Image{size, argb, format};
}

} // namespace

class TestCursorMetadata : public QObject {
    Q_OBJECT

    WaylandWorld m_world;
    test::ServiceProcess m_service;
    QTemporaryDir m_home;
    QString m_token;

    // Starts the producer, connects a stream in metadata mode and sends `first` with a picture
    // of the background until the stream has it.
    void connectCast(Cast& cast, const PipeWireProducer::Cursor& first) {
        QVERIFY2(cast.producer.start(pictureSize), qPrintable(cast.producer.failure()));
        const int fd = PipeWireProducer::connectToServer();
        QVERIFY(fd >= 0);
        cast.stream =
            std::make_shared<portal::PipeWireStream>(fd, cast.producer.node(), portal::metadataCursor);
        const auto opened = cast.stream->open();
        QVERIFY2(opened, qPrintable(opened ? QString() : opened.error().description()));
        QVERIFY2(cast.producer.waitForConsumer(20'000), qPrintable(m_world.log("wireplumber")));
        // The stream asked for the cursor, with room for a 64 x 64 image at least.
        QVERIFY2(cast.producer.cursorRoom() >=
                     int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64 * 64 * 4),
                 qPrintable(QString::number(cast.producer.cursorRoom())));
        // The link may take a moment to carry buffers: send the first picture until it arrives.
        QVERIFY(QTest::qWaitFor(
            [&] {
                cast.producer.send(PipeWireProducer::Picture::solid, background, first);
                return QTest::qWaitFor([&] { return cast.stream->framesReceived() > 0; }, 200);
            },
            20'000));
    }

    // connectCast(), then starts the capture into frames of `output`; returns once the first frame
    // was delivered.
    void open(Cast& cast, const PipeWireProducer::Cursor& first, QSize output) {
        connectCast(cast, first);
        if (QTest::currentTestFailed())
            return;
        cast.scale = double(output.width()) / pictureSize.width();
        cast.capture =
            std::make_unique<CaptureStream>(cast.queue, [&cast](const VideoFrame& frame, MediaTime at) {
                cast.last = frame;
                cast.stamps.append(at.seconds());
            });
        CaptureFilter filter;
        filter.source = CaptureDisplay{1, QStringLiteral("producer"), sourceFrame, true};
        filter.cast = cast.stream;
        const auto started = cast.capture->start(filter, output);
        QVERIFY2(started, qPrintable(started ? QString() : started.error().description()));
        QTRY_VERIFY_WITH_TIMEOUT(cast.frames() >= 1, 10'000);
    }

    // Checks that the newest frame shows the cursor image of colour `argb` with its top-left
    // corner at `topLeft` (two pixels in from each corner), and the background around it.
    static void verifyCursorAt(Cast& cast, QPoint topLeft, quint32 argb) {
        const auto cursor = yuvOf(over(argb, background));
        const QPoint inside[] = {topLeft + QPoint(2, 2),
                                 topLeft + QPoint(imageSize.width() - 3, imageSize.height() - 3)};
        for (const QPoint p : inside)
            QVERIFY2(near(cast.seen(p.x(), p.y()), cursor),
                     qPrintable(QStringLiteral("at %1,%2: %3, not %4")
                                    .arg(p.x())
                                    .arg(p.y())
                                    .arg(describe(cast.seen(p.x(), p.y())), describe(cursor))));
        const QPoint outside[] = {topLeft + QPoint(-3, 8), topLeft + QPoint(8, -3),
                                  topLeft + QPoint(imageSize.width() + 2, 8),
                                  topLeft + QPoint(8, imageSize.height() + 2)};
        for (const QPoint p : outside)
            QVERIFY2(near(cast.seen(p.x(), p.y()), yuvOf(background)),
                     qPrintable(QStringLiteral("at %1,%2: %3")
                                    .arg(p.x())
                                    .arg(p.y())
                                    .arg(describe(cast.seen(p.x(), p.y())))));
    }

    static void verifyNoCursorAround(Cast& cast, QPoint topLeft) {
        for (int y = -4; y < imageSize.height() + 4; y += 3)
            for (int x = -4; x < imageSize.width() + 4; x += 3)
                QVERIFY2(near(cast.seen(topLeft.x() + x, topLeft.y() + y), yuvOf(background)),
                         qPrintable(QStringLiteral("at %1,%2").arg(topLeft.x() + x).arg(topLeft.y() + y)));
    }

private slots:
    void initTestCase() {
        if (const QStringList missing = WaylandWorld::missingPrograms(); !missing.isEmpty())
            QSKIP(qPrintable("no Wayland test world here: " + missing.join(", ") + " missing"));
        WaylandWorld::Options options;
        options.portal = false; // PipeWire and its session manager are all this needs
        if (!m_world.start(options))
            QSKIP(qPrintable("the Wayland test world did not start: " + m_world.failure()));
        m_world.enter();
        if (!test::ServiceProcess::executable().isEmpty()) {
            QVERIFY(m_home.isValid());
            QVERIFY(m_service.start());
            m_token = m_service.newToken();
        }
    }

    // The first frame has the cursor the metadata describes: its image (in the producer's pixel
    // format, premultiplied) blended in with its hotspot at the position, scaled with the
    // picture; a hidden cursor or one without a visible image draws nothing. The pointer is told
    // in the source's coordinates whenever the cursor is on the screen.
    void cursorIsDrawnWhereTheMetadataSays_data() {
        QTest::addColumn<QSize>("output");
        QTest::addColumn<uint>("id");
        QTest::addColumn<bool>("withImage");
        QTest::addColumn<uint>("format");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<uint>("argb");
        QTest::addColumn<bool>("drawn");
        const QSize same = pictureSize, twice = pictureSize * 2;
        QTest::newRow("BGRA image") << same << 1u << true << uint(SPA_VIDEO_FORMAT_BGRA) << imageSize
                                    << 0xff20c040u << true;
        QTest::newRow("RGBA image, picture scaled twice")
            << twice << 1u << true << uint(SPA_VIDEO_FORMAT_RGBA) << imageSize << 0xffe0c020u << true;
        QTest::newRow("ARGB image, half transparent")
            << same << 1u << true << uint(SPA_VIDEO_FORMAT_ARGB) << imageSize << 0x80008000u << true;
        QTest::newRow("ABGR image, picture scaled twice")
            << twice << 1u << true << uint(SPA_VIDEO_FORMAT_ABGR) << imageSize << 0xffc020c0u << true;
        QTest::newRow("hidden (id 0)")
            << same << 0u << true << uint(SPA_VIDEO_FORMAT_BGRA) << imageSize << 0xff20c040u << false;
        QTest::newRow("invisible image")
            << same << 1u << true << uint(SPA_VIDEO_FORMAT_BGRA) << QSize() << 0xff20c040u << false;
        QTest::newRow("no image yet")
            << same << 1u << false << uint(SPA_VIDEO_FORMAT_BGRA) << imageSize << 0xff20c040u << false;
    }
    void cursorIsDrawnWhereTheMetadataSays() {
        QFETCH(QSize, output);
        QFETCH(uint, id);
        QFETCH(bool, withImage);
        QFETCH(uint, format);
        QFETCH(QSize, size);
        QFETCH(uint, argb);
        QFETCH(bool, drawn);
        Cast cast;
        PipeWireProducer::Cursor cursor;
        cursor.id = id;
        cursor.position = QPoint(100, 80);
        cursor.hotspot = QPoint(4, 6);
        if (withImage)
            cursor.image = image(argb, format, size);
        open(cast, cursor, output);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(cast.newest().width(), output.width());
        const QPoint topLeft = cursor.position - cursor.hotspot;
        if (drawn)
            verifyCursorAt(cast, topLeft, argb);
        else
            verifyNoCursorAround(cast, topLeft);
        const auto pointer = cast.capture->pointer();
        QCOMPARE(pointer.has_value(), id != 0);
        if (pointer)
            QCOMPARE(*pointer, QPointF(sourceFrame.topLeft() + cursor.position));
    }

    // After the first frame, buffers that move the cursor without a new picture (none, or one
    // marked corrupted) make new frames of the last picture with the cursor where it went, on
    // the 1/30 s grid however fast they come; the image stays the last one sent. A new picture
    // is drawn under the cursor; hiding the cursor takes it out of the next frame.
    void cursorUpdatesMakeFrames_data() {
        QTest::addColumn<int>("picture");
        QTest::addColumn<quint32>("colour");
        QTest::addColumn<uint>("id");
        QTest::addColumn<bool>("shown");
        QTest::newRow("moved, no picture")
            << int(PipeWireProducer::Picture::none) << background << 1u << true;
        QTest::newRow("moved, corrupted picture")
            << int(PipeWireProducer::Picture::corrupted) << background << 1u << true;
        QTest::newRow("moved with a new picture")
            << int(PipeWireProducer::Picture::solid) << 0x602010u << 1u << true;
        QTest::newRow("hidden (id 0), no picture")
            << int(PipeWireProducer::Picture::none) << background << 0u << false;
    }
    void cursorUpdatesMakeFrames() {
        QFETCH(int, picture);
        QFETCH(quint32, colour);
        QFETCH(uint, id);
        QFETCH(bool, shown);
        Cast cast;
        PipeWireProducer::Cursor cursor;
        cursor.position = QPoint(60, 50);
        cursor.image = image();
        open(cast, cursor, pictureSize);
        if (QTest::currentTestFailed())
            return;
        verifyCursorAt(cast, cursor.position, 0xff20c040);
        const qsizetype before = cast.frames();

        // A quick run of updates, 5 ms apart, ending where the cursor stays; no image with them.
        cursor.id = id;
        cursor.image.reset();
        for (int step = 1; step <= 6; ++step) {
            cursor.position = QPoint(60 + step * 30, 50 + step * 20);
            QVERIFY(cast.producer.send(PipeWireProducer::Picture(picture), colour, cursor));
            QTest::qWait(5);
        }
        const QPoint end = cursor.position;
        QTRY_VERIFY_WITH_TIMEOUT(cast.frames() > before, 10'000);
        QTest::qWait(300); // the frame that waited for its turn
        const auto newBackground = yuvOf(colour);
        QVERIFY(near(cast.seen(10, 10), newBackground));
        QVERIFY2(near(cast.seen(62, 52), newBackground), "the cursor stayed where it was");
        if (shown) {
            const auto drawn = yuvOf(0xff20c040 & 0xffffff);
            QVERIFY2(near(cast.seen(end.x() + 2, end.y() + 2), drawn),
                     qPrintable(describe(cast.seen(end.x() + 2, end.y() + 2))));
            QVERIFY(near(cast.seen(end.x() + 13, end.y() + 13), drawn));
            QVERIFY(near(cast.seen(end.x() - 3, end.y() + 8), newBackground));
            QCOMPARE(cast.capture->pointer(), std::optional<QPointF>(sourceFrame.topLeft() + end));
        } else {
            QVERIFY(!cast.capture->pointer());
        }
        QList<double> stamps;
        cast.queue.sync([&] { stamps = cast.stamps; });
        for (qsizetype i = 1; i < stamps.size(); ++i)
            QVERIFY2(stamps[i] - stamps[i - 1] >= 1.0 / 30 - 1e-6,
                     qPrintable(QString::number(stamps[i] - stamps[i - 1])));
        // Nothing moves any more: no more frames.
        const qsizetype settled = cast.frames();
        QTest::qWait(300);
        QCOMPARE(cast.frames(), settled);
    }

    // A recording of the cast logs where the cursor's metadata put the pointer, as fractions of
    // the recorded screen, and sends the cursor document; a cursor hidden all along logs nothing
    // and the document is not sent. Clicks never come on Wayland.
    void pointerReachesTheRecording_data() {
        QTest::addColumn<uint>("id");
        QTest::newRow("cursor on the screen") << 1u;
        QTest::newRow("cursor hidden (id 0)") << 0u;
    }
    void pointerReachesTheRecording() {
        QFETCH(uint, id);
        if (!m_service.running())
            QSKIP("tamsel-server was not built");
        Cast cast;
        PipeWireProducer::Cursor cursor;
        cursor.id = id;
        cursor.position = QPoint(32, 24);
        cursor.image = image();
        connectCast(cast, cursor);
        if (QTest::currentTestFailed())
            return;
        CaptureFilter filter;
        filter.source = CaptureDisplay{1, QStringLiteral("producer"), sourceFrame, true};
        filter.cast = cast.stream;
        Recorder::Options options;
        options.microphone = false;
        options.systemAudio = false;
        const RecordingStore store(m_home.path() + QStringLiteral("/Recordings"));
        auto started = QCoro::waitFor(
            Recorder::start(filter, options, Account{m_service.origin(), m_token, std::nullopt}, store));
        QVERIFY2(started, qPrintable(started ? QString() : started.error().description()));
        std::shared_ptr<Recorder> recorder = *started;

        // The pointer walks across the screen, one step every 150 ms, with cursor-only buffers.
        QList<QPointF> sent; // as fractions of the screen
        for (int step = 0; step < 10; ++step) {
            cursor.position = QPoint(32 + step * 25, 24 + step * 18);
            cursor.image.reset();
            QVERIFY(cast.producer.send(PipeWireProducer::Picture::none, background, cursor));
            sent.append(QPointF(double(cursor.position.x()) / pictureSize.width(),
                                double(cursor.position.y()) / pictureSize.height()));
            QTest::qWait(150);
        }
        const auto stopped = QCoro::waitFor(recorder->stop());
        QVERIFY2(stopped, qPrintable(stopped ? QString() : stopped.error().description()));
        QVERIFY(QCoro::waitFor(recorder->uploader()->finish()));

        const QString recording = test::recordingId(recorder->url());
        QFile document(m_service.dataDir() + QStringLiteral("/recordings/") + recording +
                       QStringLiteral("/cursor.json"));
        if (id == 0) {
            QVERIFY2(!document.exists(), "a cursor document without a position was sent");
            return;
        }
        QVERIFY2(document.open(QIODevice::ReadOnly), qPrintable(document.fileName()));
        const QJsonObject cursorTrack = QJsonDocument::fromJson(document.readAll()).object();
        QCOMPARE(cursorTrack["vw"].toDouble(), double(pictureSize.width()));
        QCOMPARE(cursorTrack["vh"].toDouble(), double(pictureSize.height()));
        QVERIFY(cursorTrack["clicks"].toArray().isEmpty());
        const QJsonArray points = cursorTrack["points"].toArray();
        QVERIFY2(points.size() >= 5, qPrintable(QString::number(points.size())));
        double before = -1;
        for (const QJsonValue& value : points) {
            const QJsonArray point = value.toArray();
            QVERIFY(point[0].toDouble() >= before);
            before = point[0].toDouble();
            const QPointF at(point[1].toDouble(), point[2].toDouble());
            const bool known = std::any_of(sent.begin(), sent.end(), [&](QPointF p) {
                return qAbs(p.x() - at.x()) < 1e-4 && qAbs(p.y() - at.y()) < 1e-4;
            });
            QVERIFY2(known, qPrintable(QStringLiteral("%1, %2").arg(at.x()).arg(at.y())));
        }
        const QJsonArray last = points.last().toArray(); // where the pointer stayed, rounded to 4 places
        QVERIFY(qAbs(last[1].toDouble() - sent.last().x()) < 1e-4 &&
                qAbs(last[2].toDouble() - sent.last().y()) < 1e-4);
    }

    void cleanupTestCase() { m_world.stop(); }
};

QTEST_GUILESS_MAIN(TestCursorMetadata)
#include "tst_cursor_metadata.moc"
