// The camera background effects: the background choice, the image work of CameraEffect (crop,
// mirror, backdrops, the person mask) and the frame processor EffectFrames.

#include "camera/camera_background.h"
#include "camera/camera_effect.h"
#include "camera/camera_frame.h"
#include "camera/effect_frames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <QRect>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

using namespace tamsel;

namespace {

// A copy of `image` as a Picture (BGRA in memory).
Picture toPicture(const QImage& image) {
    auto copy = std::make_shared<QImage>(image.convertToFormat(QImage::Format_ARGB32));
    return Picture::wrap(copy->constBits(), copy->bytesPerLine(), copy->width(), copy->height(), copy);
}

QImage toImage(const Picture& p) {
    return QImage(p.bits(), p.width(), p.height(), p.stride(), QImage::Format_ARGB32).copy();
}

QImage filled(int w, int h, QRgb colour) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

QString describe(QRgb c) {
    return QStringLiteral("#%1").arg(c & 0xFFFFFF, 6, 16, QLatin1Char('0'));
}

// The public-domain portrait scripts/setup keeps for these tests (512 x 512).
QImage astronaut() {
    return QImage(qEnvironmentVariable("TAMSEL_SOURCE_DIR") +
                  QStringLiteral("/third_party/test-images/astronaut.png"));
}

QString screenshotDir() {
    const QString dir = qEnvironmentVariable("TAMSEL_BINARY_DIR") + QStringLiteral("/screenshots/camera");
    QDir().mkpath(dir);
    return dir;
}

// A frame with nothing a person could be taken for.
Picture emptyRoom(int w, int h) {
    return toPicture(filled(w, h, qRgb(128, 128, 128)));
}

// The files of this process's mappings whose names contain `part`.
QStringList mapped(const QString& part) {
    QFile maps(QStringLiteral("/proc/self/maps"));
    QStringList files;
    if (maps.open(QIODevice::ReadOnly))
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const QString file = QString::fromLocal8Bit(line.simplified().split(' ').value(5));
            if (file.contains(part) && !files.contains(file))
                files.append(file);
        }
    return files;
}

} // namespace

class TestCameraEffect : public QObject {
    Q_OBJECT

    std::unique_ptr<CameraEffect> effect;

    // Fraction of mask pixels at or above one half in `box` (image coordinates of the mask).
    static double personShare(const std::vector<uchar>& mask, int side, const QRect& box) {
        int person = 0;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                person += mask[size_t(y * side + x)] >= 128;
        return double(person) / (box.width() * box.height());
    }

private slots:
    // No effect is the plain square, which needs nothing of OpenCV: the process maps none of it
    // until the first effect loads the effects' module, from beside the kit's library.
    void initTestCase() {
        QCOMPARE(mapped("libopencv_"), QStringList());
        const auto plain = CameraEffect::createWithoutModel();
        QVERIFY(!plain->hasModel());
        const auto square = plain->render(emptyRoom(1280, 720), CameraBackground::none, Picture(), 520);
        QVERIFY(square);
        QVERIFY(near(square->pixel(260, 260), qRgb(128, 128, 128), 1));
        QVERIFY(!plain->render(emptyRoom(1280, 720), CameraBackground::blur, Picture(), 520));
        QCOMPARE(mapped("libopencv_"), QStringList());
        QCOMPARE(mapped("tamsel-camera-effect"), QStringList());

        auto made = CameraEffect::create();
        QVERIFY2(made, qPrintable(made ? QString() : made.error().description()));
        effect = std::move(*made);
        QVERIFY(effect->hasModel());
        const QStringList module = mapped("tamsel-camera-effect.so");
        QCOMPARE(module.size(), 1);
        QCOMPARE(QFileInfo(module[0]).absolutePath(),
                 QFileInfo(mapped("libTamselKit.so").value(0)).absolutePath());
        QVERIFY(!mapped("libopencv_dnn").isEmpty());
    }

    void backgroundValues_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("value"); // -1: not a background
        QTest::addColumn<QString>("label");
        QTest::newRow("none") << "none" << int(CameraBackground::none) << "No effect";
        QTest::newRow("blur") << "blur" << int(CameraBackground::blur) << "Blur";
        QTest::newRow("night") << "night" << int(CameraBackground::night) << "Night";
        QTest::newRow("sunrise") << "sunrise" << int(CameraBackground::sunrise) << "Sunrise";
        QTest::newRow("studio") << "studio" << int(CameraBackground::studio) << "Studio";
        QTest::newRow("forest") << "forest" << int(CameraBackground::forest) << "Forest";
        QTest::newRow("image") << "image" << int(CameraBackground::image) << "My picture";
        QTest::newRow("unknown") << "sparkles" << -1 << "";
        QTest::newRow("capitalised") << "Blur" << -1 << "";
        QTest::newRow("empty") << "" << -1 << "";
    }
    void backgroundValues() {
        QFETCH(QString, raw);
        QFETCH(int, value);
        QFETCH(QString, label);
        const auto read = CameraBackground::fromRawValue(raw);
        if (value < 0) {
            QVERIFY(!read);
            // What the bubble does with an unknown stored value.
            QCOMPARE(int(read.value_or(CameraBackground::none)), int(CameraBackground::none));
            return;
        }
        QVERIFY(read);
        QCOMPARE(int(*read), value);
        QCOMPARE(read->rawValue(), raw);
        QCOMPARE(read->label(), label);
        QCOMPARE(int(CameraBackground::allCases()[size_t(value)]), value); // declaration order
    }

    // A 1920 x 1080 frame gives a 520 x 520 picture of its centred square, mirrored: four
    // coloured quadrants in the square swap sides, and nothing of the bands left and right of the
    // square shows. With none that plain picture is all (sharp at the quadrants' border); the
    // blur keeps large areas' colours and never reaches past the square.
    void centredSquareMirrored_data() {
        QTest::addColumn<int>("background");
        QTest::newRow("none") << int(CameraBackground::none);
        QTest::newRow("blur") << int(CameraBackground::blur);
    }
    void centredSquareMirrored() {
        QFETCH(int, background);
        QImage frame = filled(1920, 1080, qRgb(255, 0, 0)); // left band red
        for (int y = 0; y < 1080; ++y) {
            auto* row = reinterpret_cast<QRgb*>(frame.scanLine(y));
            for (int x = 1500; x < 1920; ++x)
                row[x] = qRgb(0, 0, 255); // right band blue
            for (int x = 420; x < 1500; ++x) {
                const bool left = x < 960, top = y < 540;
                row[x] = top ? (left ? qRgb(0, 200, 0) : qRgb(230, 230, 0))
                             : (left ? qRgb(0, 200, 200) : qRgb(200, 0, 200));
            }
        }
        auto out = effect->render(toPicture(frame), CameraBackground::Value(background), Picture(), 520);
        QVERIFY(out);
        QCOMPARE(out->width(), 520);
        QCOMPARE(out->height(), 520);
        toImage(*out).save(
            screenshotDir() +
            QStringLiteral("/square-mirrored-%1.png")
                .arg(CameraBackground::Value(background) == CameraBackground::none ? "none" : "blur"));
        struct Expected {
            QPoint at;
            QRgb colour;
        };
        QList<Expected> expected = {
            {{130, 130}, qRgb(230, 230, 0)}, // the square's top-right, now at the top-left
            {{390, 130}, qRgb(0, 200, 0)},   {{130, 390}, qRgb(200, 0, 200)}, {{390, 390}, qRgb(0, 200, 200)},
            {{2, 130}, qRgb(230, 230, 0)}, // at the edges: no red or blue from outside the square
            {{517, 390}, qRgb(0, 200, 200)},
        };
        if (background == CameraBackground::none)
            expected += {{{256, 130}, qRgb(230, 230, 0)}, {{263, 130}, qRgb(0, 200, 0)}};
        for (const auto& e : expected) {
            const QRgb got = out->pixel(e.at.x(), e.at.y());
            QVERIFY2(near(got, e.colour, 3), qPrintable(QStringLiteral("(%1, %2) is %3, expected %4")
                                                            .arg(e.at.x())
                                                            .arg(e.at.y())
                                                            .arg(describe(got), describe(e.colour))));
            QCOMPARE(qAlpha(got), 255);
        }
    }

    // Camera frames in each layout become the same BGRA picture: a known colour in every layout
    // (YUV at video range, BT.601), with the planes' strides wider than the rows.
    void cameraFrameLayouts_data() {
        QTest::addColumn<int>("layout");
        QTest::newRow("BGRA") << int(CameraFrame::Layout::BGRA);
        QTest::newRow("RGBA") << int(CameraFrame::Layout::RGBA);
        QTest::newRow("ARGB") << int(CameraFrame::Layout::ARGB);
        QTest::newRow("ABGR") << int(CameraFrame::Layout::ABGR);
        QTest::newRow("NV12") << int(CameraFrame::Layout::NV12);
        QTest::newRow("NV21") << int(CameraFrame::Layout::NV21);
        QTest::newRow("I420") << int(CameraFrame::Layout::I420);
        QTest::newRow("YV12") << int(CameraFrame::Layout::YV12);
        QTest::newRow("YUYV") << int(CameraFrame::Layout::YUYV);
        QTest::newRow("UYVY") << int(CameraFrame::Layout::UYVY);
    }
    void cameraFrameLayouts() {
        QFETCH(int, layout);
        const auto l = CameraFrame::Layout(layout);
        constexpr int w = 6, h = 4, stride = 32;
        // An orange, (230, 120, 40), and its BT.601 video-range YUV (139.5, 76.6, 182.0).
        const uchar r = 230, g = 120, b = 40;
        const uchar y = 140, u = 77, v = 182;
        std::vector<uchar> p0(stride * h), p1(stride * h), p2(stride * h);
        auto fill4 = [&](uchar a0, uchar a1, uchar a2, uchar a3) {
            for (int row = 0; row < h; ++row)
                for (int x = 0; x < w; ++x) {
                    uchar* px = p0.data() + row * stride + 4 * x;
                    px[0] = a0, px[1] = a1, px[2] = a2, px[3] = a3;
                }
        };
        switch (l) {
        case CameraFrame::Layout::BGRA:
            fill4(b, g, r, 255);
            break;
        case CameraFrame::Layout::RGBA:
            fill4(r, g, b, 255);
            break;
        case CameraFrame::Layout::ARGB:
            fill4(255, r, g, b);
            break;
        case CameraFrame::Layout::ABGR:
            fill4(255, b, g, r);
            break;
        case CameraFrame::Layout::NV12:
        case CameraFrame::Layout::NV21:
            std::fill(p0.begin(), p0.end(), y);
            for (size_t i = 0; i < p1.size(); i += 2) {
                const bool uFirst = l == CameraFrame::Layout::NV12;
                p1[i] = uFirst ? u : v;
                p1[i + 1] = uFirst ? v : u;
            }
            break;
        case CameraFrame::Layout::I420:
        case CameraFrame::Layout::YV12:
            std::fill(p0.begin(), p0.end(), y);
            std::fill(p1.begin(), p1.end(), l == CameraFrame::Layout::I420 ? u : v);
            std::fill(p2.begin(), p2.end(), l == CameraFrame::Layout::I420 ? v : u);
            break;
        case CameraFrame::Layout::YUYV:
        case CameraFrame::Layout::UYVY:
            for (int row = 0; row < h; ++row)
                for (int x = 0; x < w; x += 2) {
                    uchar* px = p0.data() + row * stride + 2 * x;
                    if (l == CameraFrame::Layout::YUYV)
                        px[0] = y, px[1] = u, px[2] = y, px[3] = v;
                    else
                        px[0] = u, px[1] = y, px[2] = v, px[3] = y;
                }
            break;
        }
        CameraFrame frame;
        frame.layout = l;
        frame.width = w;
        frame.height = h;
        frame.planes = {p0.data(), p1.data(), p2.data()};
        frame.strides = {stride, stride, stride};
        const Picture picture = frame.toPicture();
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.width(), w);
        for (QPoint at : {QPoint(0, 0), QPoint(5, 3)})
            QVERIFY2(near(picture.pixel(at.x(), at.y()), qRgb(r, g, b), 3),
                     qPrintable(describe(picture.pixel(at.x(), at.y()))));

        frame.planes = {};
        QVERIFY(frame.toPicture().isNull());
    }

    // The centred square converted alone is that square of the whole frame's picture, pixel for
    // pixel, in every layout: also where it starts between two pixels that share a chroma sample,
    // across or down, and for a frame higher than wide.
    void squareOfTheFrame_data() {
        QTest::addColumn<int>("layout");
        QTest::addColumn<QSize>("size");
        const std::pair<const char*, CameraFrame::Layout> layouts[] = {
            {"BGRA", CameraFrame::Layout::BGRA}, {"RGBA", CameraFrame::Layout::RGBA},
            {"ARGB", CameraFrame::Layout::ARGB}, {"ABGR", CameraFrame::Layout::ABGR},
            {"NV12", CameraFrame::Layout::NV12}, {"NV21", CameraFrame::Layout::NV21},
            {"I420", CameraFrame::Layout::I420}, {"YV12", CameraFrame::Layout::YV12},
            {"YUYV", CameraFrame::Layout::YUYV}, {"UYVY", CameraFrame::Layout::UYVY}};
        for (const auto& [name, layout] : layouts)
            for (QSize size : {QSize(64, 36), QSize(66, 36), QSize(35, 61), QSize(36, 36)})
                QTest::addRow("%s %dx%d", name, size.width(), size.height()) << int(layout) << size;
    }
    void squareOfTheFrame() {
        QFETCH(int, layout);
        QFETCH(QSize, size);
        const int stride = size.width() * 4 + 12;
        std::vector<uchar> p0(size_t(stride * size.height())), p1(p0.size()), p2(p0.size());
        QRandomGenerator random(size.width() * 100 + layout);
        for (auto* plane : {&p0, &p1, &p2})
            for (uchar& byte : *plane)
                byte = uchar(random.bounded(256));
        CameraFrame frame;
        frame.layout = CameraFrame::Layout(layout);
        frame.width = size.width();
        frame.height = size.height();
        frame.planes = {p0.data(), p1.data(), p2.data()};
        frame.strides = {stride, stride, stride};
        const Picture whole = frame.toPicture(), square = frame.toSquarePicture();
        QVERIFY(!whole.isNull() && !square.isNull());
        const int side = std::min(size.width(), size.height());
        QCOMPARE(QSize(square.width(), square.height()), QSize(side, side));
        const QPoint origin((size.width() - side) / 2, (size.height() - side) / 2);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                if (square.pixel(x, y) != whole.pixel(origin.x() + x, origin.y() + y))
                    QFAIL(qPrintable(QStringLiteral("(%1, %2): %3 against %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(describe(square.pixel(x, y)),
                                              describe(whole.pixel(origin.x() + x, origin.y() + y)))));
    }

    // With no person in the frame the picture is all backdrop; night's gradient runs from
    // #0F172A at the top-left to #312E81 at the bottom-right; image without a picture is the
    // plain dark fill.
    void noPersonAllBackdrop_data() {
        QTest::addColumn<int>("background");
        QTest::addColumn<uint>("topLeft");
        QTest::addColumn<uint>("bottomRight");
        QTest::newRow("night") << int(CameraBackground::night) << uint(0x0F172A) << uint(0x312E81);
        QTest::newRow("sunrise") << int(CameraBackground::sunrise) << uint(0xFDA4AF) << uint(0xFDBA74);
        QTest::newRow("studio") << int(CameraBackground::studio) << uint(0xE5E5E5) << uint(0xA3A3A3);
        QTest::newRow("forest") << int(CameraBackground::forest) << uint(0x14532D) << uint(0x4D7C0F);
        QTest::newRow("image without picture")
            << int(CameraBackground::image) << uint(0x0A0B0D) << uint(0x0A0B0D);
    }
    void noPersonAllBackdrop() {
        QFETCH(int, background);
        QFETCH(uint, topLeft);
        QFETCH(uint, bottomRight);
        const Picture frame = emptyRoom(1280, 720);
        const auto mask = effect->personMask(frame, 520);
        QVERIFY(mask);
        QVERIFY(*std::max_element(mask->begin(), mask->end()) <= 2);

        auto out = effect->render(frame, CameraBackground::Value(background), Picture(), 520);
        QVERIFY(out);
        QVERIFY2(near(out->pixel(0, 0), topLeft, 2), qPrintable(describe(out->pixel(0, 0))));
        QVERIFY2(near(out->pixel(519, 519), bottomRight, 2), qPrintable(describe(out->pixel(519, 519))));
        // Along the other diagonal the colour stays the same: the gradient runs corner to corner.
        QVERIFY(near(out->pixel(0, 519), out->pixel(519, 0), 1));
        // Nothing of the grey frame.
        for (int i = 0; i < 520; i += 13)
            QVERIFY(topLeft == bottomRight ? out->pixel(i, i) == (0xFF000000 | topLeft)
                                           : !near(out->pixel(i, i), qRgb(128, 128, 128), 2));
        if (background == CameraBackground::night)
            toImage(*out).save(screenshotDir() + QStringLiteral("/night.png"));
    }

    // A 4000 x 1000 picture is scaled by 0.52 to 2080 x 520 and its middle 520 x 520 shows: the
    // middle 1000 columns hold a ramp from 0 to 255, the rest red; the picture's column
    // 1500 + c / 0.52 lands in the output's column c.
    void pictureScaledToFill() {
        QImage picture = filled(4000, 1000, qRgb(255, 0, 0));
        for (int y = 0; y < 1000; ++y) {
            auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 1500; x < 2500; ++x) {
                const int v = (x - 1500) * 255 / 999;
                row[x] = qRgb(0, v, 255 - v);
            }
        }
        auto out = effect->render(emptyRoom(1280, 720), CameraBackground::image, toPicture(picture), 520);
        QVERIFY(out);
        for (int c : {2, 100, 260, 400, 517}) {
            const int v = int(std::lround(c / 519.0 * 255));
            for (int y : {0, 260, 519}) {
                const QRgb got = out->pixel(c, y);
                QVERIFY2(
                    near(got, qRgb(0, v, 255 - v), 4),
                    qPrintable(QStringLiteral("column %1 row %2 is %3").arg(c).arg(y).arg(describe(got))));
            }
        }
    }

    // The person's mask covers the person: in the public-domain portrait the face and the suit
    // are marked, the flag, the wall and the model rocket are not. The mask is mirrored like the
    // picture. Also saves the mask and the effects on the portrait for people to look at.
    void personMaskCoversPerson() {
        const QImage portrait = astronaut();
        if (portrait.isNull())
            QSKIP("third_party/test-images/astronaut.png is missing: run scripts/setup");
        const int side = portrait.width();
        const auto mask = effect->personMask(toPicture(portrait), side);
        QVERIFY(mask);

        auto mirrored = [side](QRect r) {
            return QRect(side - 1 - r.right(), r.top(), r.width(), r.height());
        };
        const QRect face(180, 60, 90, 90), suit(60, 300, 280, 200);
        const QRect flag(0, 0, 100, 150), wall(400, 0, 112, 120), rocket(380, 130, 132, 130);
        for (const QRect& r : {face, suit})
            QVERIFY2(personShare(*mask, side, mirrored(r)) >= 0.9,
                     qPrintable(QString::number(personShare(*mask, side, mirrored(r)))));
        for (const QRect& r : {flag, wall, rocket})
            QVERIFY2(personShare(*mask, side, mirrored(r)) <= 0.05,
                     qPrintable(QString::number(personShare(*mask, side, mirrored(r)))));

        QImage maskImage(side, side, QImage::Format_Grayscale8);
        for (int y = 0; y < side; ++y)
            std::copy_n(mask->data() + y * side, side, maskImage.scanLine(y));
        maskImage.save(screenshotDir() + QStringLiteral("/astronaut-mask.png"));
        for (CameraBackground b : {CameraBackground::blur, CameraBackground::night}) {
            auto out = effect->render(toPicture(portrait), b, Picture(), 520);
            QVERIFY(out);
            toImage(*out).save(screenshotDir() + QStringLiteral("/astronaut-%1.png").arg(b.rawValue()));
        }
    }

    // A reused mask is the last segmented frame's: the person of the portrait stays cut out of
    // the next frame of the same size, which shows the empty room there, and the backdrop beside.
    // A frame of another size or another side runs the model again.
    void maskReusedForLikeFrames() {
        const QImage portrait = astronaut();
        if (portrait.isNull())
            QSKIP("third_party/test-images/astronaut.png is missing: run scripts/setup");
        const int side = portrait.width();
        const Picture room = toPicture(filled(side, side, qRgb(200, 40, 200)));
        const QPoint face(side - 1 - 225, 105), wall(side - 1 - 450, 60); // mirrored
        const QRgb night = 0x0F172A;

        QVERIFY(effect->render(toPicture(portrait), CameraBackground::night, Picture(), side));
        QVERIFY(!effect->lastTiming().maskReused);
        auto out = effect->render(room, CameraBackground::night, Picture(), side, CameraEffect::Mask::reuse);
        QVERIFY(out);
        QVERIFY(effect->lastTiming().maskReused);
        QVERIFY2(near(out->pixel(face.x(), face.y()), qRgb(200, 40, 200), 2),
                 qPrintable(describe(out->pixel(face.x(), face.y()))));
        QVERIFY(!near(out->pixel(wall.x(), wall.y()), qRgb(200, 40, 200), 60));

        // Fresh again: the room alone has no person.
        out = effect->render(room, CameraBackground::night, Picture(), side);
        QVERIFY(out && !effect->lastTiming().maskReused);
        QVERIFY(!near(out->pixel(face.x(), face.y()), qRgb(200, 40, 200), 60));

        // A person moving briskly (12 pixels of 512 between two frames, half the picture in
        // 0.7 s) with the blur: the picture through the previous frame's mask differs from the
        // one through its own only in a thin band along the person's outline.
        QImage moved(side, side, QImage::Format_ARGB32);
        moved.fill(portrait.pixel(side - 1, 0));
        QPainter(&moved).drawImage(-12, 0, portrait);
        QVERIFY(effect->render(toPicture(portrait), CameraBackground::blur, Picture(), side));
        const auto throughOld = effect->render(toPicture(moved), CameraBackground::blur, Picture(), side,
                                               CameraEffect::Mask::reuse);
        const auto throughOwn = effect->render(toPicture(moved), CameraBackground::blur, Picture(), side);
        QVERIFY(throughOld && throughOwn);
        int different = 0;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                different += !near(throughOld->pixel(x, y), throughOwn->pixel(x, y), 40);
        QVERIFY2(different < side * side * 3 / 100, qPrintable(QString::number(different)));
        QImage pair(2 * side, side, QImage::Format_ARGB32);
        QPainter painter(&pair);
        painter.drawImage(0, 0, toImage(*throughOld));
        painter.drawImage(side, 0, toImage(*throughOwn));
        painter.end();
        pair.save(screenshotDir() + QStringLiteral("/moving-reused-own-mask.png"));

        for (const auto& [frame, size] :
             {std::pair(toPicture(filled(side + 2, side, qRgb(200, 40, 200))), side),
              std::pair(room, side / 2)}) {
            QVERIFY(effect->render(toPicture(portrait), CameraBackground::night, Picture(), side));
            out = effect->render(frame, CameraBackground::night, Picture(), size, CameraEffect::Mask::reuse);
            QVERIFY(out);
            QVERIFY(!effect->lastTiming().maskReused);
            QVERIFY(near(out->pixel(0, 0), night, 2));
            QVERIFY(!near(out->pixel(size / 2, size / 4), qRgb(200, 40, 200), 60));
        }
    }

    // The converted ONNX model, as OpenCV runs it, gives what the TFLite graph gives when every
    // operator is evaluated by an independent numpy reference.
    void modelMatchesReference() {
        const QImage portrait = astronaut();
        const QString model = qEnvironmentVariable("TAMSEL_SELFIE_MODEL");
        const QString python = qEnvironmentVariable("TAMSEL_PYTHON");
        if (portrait.isNull() || !QFile::exists(model) || python.isEmpty())
            QSKIP("the portrait, the model or Debian's python3 is missing: run scripts/setup");
        const QImage small = portrait.scaled(256, 256, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_RGB888);
        std::vector<float> input(256 * 256 * 3);
        for (int y = 0; y < 256; ++y)
            for (int i = 0; i < 256 * 3; ++i)
                input[size_t(y * 256 * 3 + i)] = small.constScanLine(y)[i] / 255.0f;

        QTemporaryDir dir;
        QFile in(dir.filePath(QStringLiteral("input.f32")));
        QVERIFY(in.open(QIODevice::WriteOnly));
        in.write(reinterpret_cast<const char*>(input.data()), qint64(input.size() * sizeof(float)));
        in.close();
        QProcess reference;
        reference.start(python, {qEnvironmentVariable("TAMSEL_SOURCE_DIR") +
                                     QStringLiteral("/tests/kit/selfie_reference.py"),
                                 model, in.fileName(), dir.filePath(QStringLiteral("output.f32"))});
        QVERIFY(reference.waitForFinished(120000));
        QVERIFY2(reference.exitCode() == 0, reference.readAllStandardError().constData());
        QFile out(dir.filePath(QStringLiteral("output.f32")));
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QByteArray expectedBytes = out.readAll();
        QCOMPARE(expectedBytes.size(), qsizetype(256 * 256 * sizeof(float)));
        const auto* expected = reinterpret_cast<const float*>(expectedBytes.constData());

        const auto got = effect->segment(input);
        QVERIFY(got);
        double worst = 0;
        int person = 0;
        for (size_t i = 0; i < got->size(); ++i) {
            worst = std::max(worst, double(std::abs((*got)[i] - expected[i])));
            person += expected[i] > 0.5f;
        }
        QVERIFY2(worst < 1e-3, qPrintable(QStringLiteral("largest difference %1").arg(worst)));
        QVERIFY(person > 256 * 256 / 4); // the reference itself found the person
    }

    // Bad input gives no picture rather than a crash.
    void badInputDropsFrame() {
        QVERIFY(!effect->render(Picture(), CameraBackground::blur, Picture(), 520));
        QVERIFY(!effect->render(emptyRoom(64, 48), CameraBackground::blur, Picture(), 0));
        QVERIFY(!effect->segment(std::vector<float>(10)));
        // A tiny frame still works.
        auto out = effect->render(emptyRoom(2, 1), CameraBackground::night, Picture(), 520);
        QVERIFY(out);
    }

    // Frames that arrive while the queue is busy replace the one waiting: each frame is either
    // rendered (and converted) or dropped (and never converted). No picture comes after the
    // processor is destroyed.
    void effectFramesDropLateFrames() {
        auto frames = std::make_unique<EffectFrames>(CameraBackground::night);
        std::mutex lock;
        std::condition_variable rendered;
        int images = 0;
        std::atomic<int> converted = 0;
        frames->onImage = [&](Picture p, quint64) {
            QCOMPARE(p.width(), 520);
            std::lock_guard l(lock);
            ++images;
            rendered.notify_all();
        };
        const Picture frame = emptyRoom(1280, 720);
        constexpr int sent = 40;
        for (int i = 0; i < sent; ++i)
            frames->deliver([&converted, frame] {
                ++converted;
                return frame;
            });
        // The last frame is always rendered: wait for the count to settle there.
        {
            std::unique_lock l(lock);
            QVERIFY(rendered.wait_for(l, std::chrono::seconds(60),
                                      [&] { return images + frames->dropped() == sent; }));
        }
        QVERIFY(frames->dropped() > 0);
        QCOMPARE(converted.load(), images);
        // A frame that cannot be converted is skipped.
        frames->deliver([] { return Picture(); });
        frames.reset();
        QCOMPARE(converted.load(), images);
    }

    // The processor's looks and its model: no effect never loads the model; an effect whose model
    // does not load says so once and shows the plain picture; each picture carries the look it
    // was made with, and the user's picture is read on the queue. The queue's thread is named for
    // its job (Linux keeps 15 characters).
    void effectFramesLooksAndModel() {
        std::atomic<int> made = 0;
        EffectFrames frames(CameraBackground::none, {}, [&made]() -> Result<std::unique_ptr<CameraEffect>> {
            ++made;
            return fail(Error::media(QStringLiteral("The model is not here.")));
        });
        std::mutex lock;
        std::condition_variable arrived;
        QList<std::pair<quint32, quint64>> pictures; // the middle pixel, the look
        QStringList failures;
        std::thread::id queue;
        frames.onImage = [&](Picture p, quint64 look) {
            std::lock_guard l(lock);
            pictures.append({p.pixel(260, 260), look});
            queue = std::this_thread::get_id();
            arrived.notify_all();
        };
        frames.onEffectFailed = [&](const QString& why) {
            std::lock_guard l(lock);
            failures.append(why);
        };
        const auto next = [&](quint64 look) {
            std::unique_lock l(lock);
            pictures.clear();
            for (int i = 0; i < 50 && pictures.isEmpty(); ++i) {
                l.unlock();
                frames.deliver(toPicture(filled(640, 480, qRgb(200, 30, 30))));
                l.lock();
                arrived.wait_for(l, std::chrono::milliseconds(200), [&] { return !pictures.isEmpty(); });
            }
            return !pictures.isEmpty() && pictures.last().second == look;
        };

        QVERIFY(next(1));
        QVERIFY(near(pictures.last().first, qRgb(200, 30, 30), 2));
        QCOMPARE(made.load(), 0);
        bool named = false;
        QDir tasks("/proc/self/task");
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(task + "/comm"));
            named = named || (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "tamsel-effect");
        }
        QVERIFY(named);

        std::atomic<bool> readOnQueue = false;
        std::thread::id reader;
        QCOMPARE(frames.setLook(CameraBackground::image,
                                [&] {
                                    reader = std::this_thread::get_id();
                                    readOnQueue = true;
                                    return toPicture(filled(64, 64, qRgb(0, 0, 255)));
                                }),
                 quint64(2));
        QVERIFY(next(2));
        QVERIFY(readOnQueue);
        QCOMPARE(reader, queue);
        QVERIFY2(near(pictures.last().first, qRgb(200, 30, 30), 2),
                 qPrintable(describe(pictures.last().first)));
        QCOMPARE(frames.setLook(CameraBackground::night), quint64(3));
        QVERIFY(next(3));
        QVERIFY(near(pictures.last().first, qRgb(200, 30, 30), 2));
        QCOMPARE(made.load(), 1);
        std::lock_guard l(lock);
        QCOMPARE(failures, QStringList{"The model is not here."});
    }

    // With its model, a processor that started with no effect renders the new look's backdrop.
    void effectFramesLoadModelWhenNeeded() {
        EffectFrames frames;
        std::mutex lock;
        std::condition_variable arrived;
        std::optional<Picture> last;
        frames.onImage = [&](Picture p, quint64 look) {
            std::lock_guard l(lock);
            if (look == 2)
                last = p;
            arrived.notify_all();
        };
        frames.setLook(CameraBackground::night);
        std::unique_lock l(lock);
        for (int i = 0; i < 100 && !last; ++i) {
            l.unlock();
            frames.deliver(emptyRoom(640, 480));
            l.lock();
            arrived.wait_for(l, std::chrono::milliseconds(200), [&] { return last.has_value(); });
        }
        QVERIFY(last);
        QVERIFY2(near(last->pixel(2, 2), qRgb(0x0F, 0x17, 0x2A), 8), qPrintable(describe(last->pixel(2, 2))));
    }
};

QTEST_GUILESS_MAIN(TestCameraEffect)
#include "tst_camera_effect.moc"
