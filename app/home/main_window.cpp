#include "home/main_window.h"

#include "controller/app_delegate.h"
#include "look/brand.h"
#include "look/views.h"

#include <QEvent>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

namespace tamsel {

namespace {
constexpr QSize windowSize(760, 500);
} // namespace

MainWindow::MainWindow(AppDelegate* app)
    : m_window(std::make_unique<QQuickWindow>())
    , m_timer(std::make_unique<QTimer>())
    , m_app(app) {
    m_window->setObjectName(QString::fromLatin1(identifier));
    m_window->setTitle(QStringLiteral("Tamsel"));
    m_window->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                       Qt::WindowMinimizeButtonHint);
    // Fixed size: the window manager offers no resizing.
    m_window->setMinimumSize(windowSize);
    m_window->setMaximumSize(windowSize);
    m_window->resize(windowSize);
    // The light look whatever the desktop's theme: the view paints every pixel in the house colours.
    m_window->setColor(QColor::fromRgb(Brand::cream));
    m_window->installEventFilter(this);

    m_view = Views::make(QStringLiteral("HomeView"),
                         {{QStringLiteral("model"), QVariant::fromValue(&m_model)},
                          {QStringLiteral("app"), QVariant::fromValue(static_cast<QObject*>(app))}});
    if (m_view) {
        m_view->setParentItem(m_window->contentItem());
        m_view->setSize(QSizeF(windowSize));
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), windowSize);
        frame.moveCenter(screen->availableGeometry().center());
        m_window->setPosition(frame.topLeft());
    }

    m_timer->setInterval(1000);
    connect(m_timer.get(), &QTimer::timeout, this, [this] {
        if (m_app)
            m_app->sync();
    });
}

MainWindow::~MainWindow() {
    m_timer->stop();
    delete m_view;
}

bool MainWindow::refreshing() const {
    return m_timer->isActive();
}

void MainWindow::show() {
    m_model.setVisible(true);
    if (m_app)
        m_app->sync();
    keepOnScreen();
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
    m_timer->start();
}

// The monitors may have changed since the window was last placed (one unplugged, another moved):
// a window no screen shows whole is centred again on the screen under most of it, else the main
// screen.
void MainWindow::keepOnScreen() {
    const QRect frame = m_window->frameGeometry();
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (const QScreen* screen : screens)
        if (screen->availableGeometry().contains(frame))
            return;
    QScreen* target = QGuiApplication::screenAt(frame.center());
    if (!target)
        target = QGuiApplication::primaryScreen();
    if (!target)
        return;
    QRect placed(QPoint(), frame.size());
    placed.moveCenter(target->availableGeometry().center());
    m_window->setPosition(placed.topLeft() + (m_window->geometry().topLeft() - frame.topLeft()));
}

void MainWindow::rest() {
    m_model.setVisible(false);
    m_timer->stop();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // The close button hides the window (QWindow's default) and the refresh stops with it.
    if (watched == m_window.get() && event->type() == QEvent::Close)
        rest();
    return QObject::eventFilter(watched, event);
}

} // namespace tamsel
