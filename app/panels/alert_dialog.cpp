/*
 * Wraps an AlertView in a window of matching size and holds the caller in a nested event loop
 * until a button is chosen or the window is hidden. The view's chosen signal is relayed as
 * answered, which carries the button's index out of the loop. A process-wide list, joined at
 * construction and left on close or destruction, lets a new request find a dialog with the same
 * heading.
 */
#include "panels/alert_dialog.h"

#include "look/brand.h"
#include "look/views.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace tamsel {

namespace {

// Holds plain pointers and owns nothing, so a dialog must leave the list before it is gone.
QList<AlertDialog*>& open() {
    static QList<AlertDialog*> list;
    return list;
}

} // namespace

AlertDialog::AlertDialog(const QString& heading, const QString& message, const QStringList& buttons)
    : m_heading(heading)
    , m_message(message)
    , m_buttons(buttons) {
    setObjectName(buttons.size() > 1 ? QStringLiteral("question") : QStringLiteral("alert"));
    setTitle(QStringLiteral("Tamsel"));
    // A dialog with a title bar and a close button; no minimising, maximising or resizing.
    setFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setModality(Qt::ApplicationModal);
    setColor(QColor::fromRgb(Brand::cream));
    QQuickItem* view = Views::make(QStringLiteral("AlertView"), {{QStringLiteral("heading"), heading},
                                                                 {QStringLiteral("message"), message},
                                                                 {QStringLiteral("buttons"), buttons}});
    if (view) {
        view->setParent(this);
        view->setParentItem(contentItem());
        view->forceActiveFocus();
        // Connected by name because chosen belongs to the QML view and has no C++ member to point
        // at.
        connect(view, SIGNAL(chosen(int)), this, SIGNAL(answered(int)));
        // The buttons' row is laid out just before the first frame: the size follows the view.
        connect(view, &QQuickItem::implicitWidthChanged, this, [this, view] { fit(view); });
        connect(view, &QQuickItem::implicitHeightChanged, this, [this, view] { fit(view); });
    }
    fit(view);
    // Centring uses the window's size, so it has to come after the first fit.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        setPosition(frame.topLeft());
    }
    open().append(this);
}

// A fixed size, the view's own: the window manager offers no resizing or maximising.
void AlertDialog::fit(QQuickItem* view) {
    const QSize size =
        view ? QSize(int(std::ceil(view->implicitWidth())), int(std::ceil(view->implicitHeight())))
             : QSize(420, 160);
    if (view)
        view->setSize(QSizeF(size));
    // The size may match before the limits are set, so the minimum is compared too.
    if (size == this->size() && size == minimumSize())
        return;
    // Taken before the resize so that a visible dialog grows evenly to both sides: 400 wide at x
    // 100, it becomes 500 wide at x 50.
    const QPoint centre = geometry().center();
    setMinimumSize(size);
    setMaximumSize(size);
    resize(size);
    if (isVisible()) {
        QRect frame(QPoint(), size);
        frame.moveCenter(centre);
        setPosition(frame.topLeft());
    }
}

AlertDialog::~AlertDialog() {
    open().removeAll(this);
}

std::optional<int> AlertDialog::ask(const QString& heading, const QString& message,
                                    const QStringList& buttons) {
    // Only the heading is compared: the new message and buttons are dropped, and the caller gets
    // no value rather than -1.
    for (AlertDialog* dialog : std::as_const(open()))
        if (dialog->m_heading == heading) { // one of a kind: the one shown comes forward
            dialog->raise();
            dialog->requestActivate();
            return std::nullopt;
        }
    AlertDialog dialog(heading, message, buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : buttons);
    QEventLoop loop;
    // Stays -1 when the window is hidden without a choice, since that path only quits the loop.
    int answer = -1;
    connect(&dialog, &AlertDialog::answered, &loop, [&](int index) {
        answer = index;
        loop.quit();
    });
    connect(&dialog, &QWindow::visibleChanged, &loop, [&](bool visible) {
        if (!visible)
            loop.quit();
    });
    dialog.show();
    dialog.raise();
    dialog.requestActivate();
    loop.exec(QEventLoop::DialogExec);
    dialog.hide();
    return answer;
}

QList<AlertDialog*> AlertDialog::shown() {
    return open();
}

bool AlertDialog::isShown(const QString& heading) {
    return std::any_of(open().begin(), open().end(),
                       [&heading](const AlertDialog* dialog) { return dialog->m_heading == heading; });
}

bool AlertDialog::event(QEvent* event) {
    // The dialog object lives on in ask() until its loop returns, so waiting for the destructor
    // would block its heading longer.
    if (event->type() == QEvent::Close)
        open().removeAll(this); // on its way out: a new one of its kind may show
    return QQuickWindow::event(event);
}

} // namespace tamsel
