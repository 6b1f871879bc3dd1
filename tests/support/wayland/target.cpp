// A native Wayland application for the desktop tests: one window of 800 x 600 in a single colour
// (argv[1], #2060e0 by default) that writes "press X Y" (window coordinates) on standard output for
// every press of the left button it gets, so a test sees which clicks reached it.

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>

#include <cstdio>

namespace {

class Target : public QRasterWindow {
public:
    explicit Target(QColor colour)
        : m_colour(colour) {
        setTitle(QStringLiteral("Target"));
        resize(800, 600);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), m_colour); }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton)
            return;
        std::printf("press %d %d\n", int(event->position().x()), int(event->position().y()));
        std::fflush(stdout);
    }

private:
    QColor m_colour;
};

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("tamsel-test-target"));
    Target window(QColor(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("#2060e0")));
    window.show();
    return app.exec();
}
