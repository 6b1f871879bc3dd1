#include "application.h"

#include "brand.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

namespace tamsel {

namespace {

// The idle status icon: a red recording dot on a cream ring, drawn at the tray's usual sizes.
QIcon statusIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal inset = size * 0.08;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(Brand::cream));
        painter.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
        painter.setBrush(QColor(Brand::red));
        const qreal dot = size * 0.22;
        painter.drawEllipse(QRectF(dot, dot, size - 2 * dot, size - 2 * dot));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

Application::Application()
    : m_menu(std::make_unique<QMenu>())
    , m_tray(std::make_unique<QSystemTrayIcon>()) {
    Brand::registerFonts();
    QAction* quit = m_menu->addAction(tr("Quit Tamsel"));
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
    m_tray->setIcon(statusIcon());
    m_tray->setToolTip(QStringLiteral("Tamsel"));
    m_tray->setContextMenu(m_menu.get());
    m_tray->show();
}

Application::~Application() = default;

int Application::run(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Tamsel"));
    QApplication::setApplicationName(QStringLiteral("Tamsel"));
    QApplication::setDesktopFileName(QStringLiteral("app.tamsel.Tamsel"));
    // The tray application has no window to close: it lives until Quit.
    QApplication::setQuitOnLastWindowClosed(false);
    Application application;
    return QApplication::exec();
}

} // namespace tamsel
