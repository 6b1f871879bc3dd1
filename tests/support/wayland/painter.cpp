// A Wayland client for capture tests: one full-screen window that repaints itself every
// argv[1] milliseconds (150 by default),
// its left half in one colour of a small palette and its right half in another, stepping through
// the palette. Every pair (left, right) it shows is (palette[i], palette[(i + 2) % 4]).

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr QRgb palette[4] = {0x2060e0, 0x20c040, 0xe0c020, 0xc020c0};

class Painter : public QRasterWindow {
public:
    explicit Painter(int interval) {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_step = (m_step + 1) % 4;
            update();
        });
        m_timer.start(interval);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int half = width() / 2;
        p.fillRect(0, 0, half, height(), QColor(palette[m_step]));
        p.fillRect(half, 0, width() - half, height(), QColor(palette[(m_step + 2) % 4]));
    }

private:
    QTimer m_timer;
    int m_step = 0;
};

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const int interval = argc > 1 ? std::max(1, atoi(argv[1])) : 150;
    Painter window(interval);
    window.showFullScreen();
    return app.exec();
}
