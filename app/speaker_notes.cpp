/*
 * Shows a small always-on-top notes window and keeps its text in the settings. The first toggle()
 * builds the window through make(), which loads the saved text; later ones hide and show that same
 * window. Each change of the text goes through textDidChange() straight back to the settings, so
 * hiding or closing has nothing left to save.
 */
#include "speaker_notes.h"

#include "floating_panel.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tamsel {

namespace {

const QString notesKey = QStringLiteral("speakerNotes");

QSettings settings() {
    return QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel"));
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    // The caller owns an xcb reply; free() accepts the null of a failed request.
    std::free(reply);
    return value;
}

// On every desktop, out of the task bar and pager: written before the window is first mapped,
// when the window manager reads them.
void markSticky(QWidget* window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return;
    xcb_connection_t* c = x11->connection();
    // winId() creates the native window if there is none yet, so the properties can be set while
    // it is still hidden.
    const xcb_window_t id = xcb_window_t(window->winId());
    const uint32_t allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                        &allDesktops);
    const xcb_atom_t states[] = {atom(c, "_NET_WM_STATE_STICKY"), atom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 atom(c, "_NET_WM_STATE_SKIP_PAGER")};
    // Appending keeps the states already in the property. The 3 is the number of entries in
    // `states` and must change with it.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, id, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 3, states);
    xcb_flush(c);
}

// Pasted rich text arrives as plain text (QPlainTextEdit keeps no formatting); the window closes
// to hidden, never destroyed.
class NotesWindow : public QWidget {
public:
    NotesWindow()
        : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint) {}
};

} // namespace

SpeakerNotes::SpeakerNotes(QObject* parent)
    : QObject(parent) {}

SpeakerNotes::~SpeakerNotes() {
    // The window is made without a parent, so it is deleted here; its layout and editor go with it
    // as its children.
    delete m_panel;
}

bool SpeakerNotes::isShown() const {
    return m_panel && m_panel->isVisible();
}

void SpeakerNotes::toggle() {
    if (isShown()) {
        m_panel->hide();
        return;
    }
    if (!m_panel)
        make();
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
    m_editor->setFocus();
}

void SpeakerNotes::make() {
    auto* window = new NotesWindow;
    window->setWindowTitle(QStringLiteral("Speaker notes (not recorded)"));
    // Closing must only hide the window: toggle() shows the same one again, with its text and undo
    // history.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setAccessibleName(QStringLiteral("Speaker notes"));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* editor = new QPlainTextEdit(window);
    editor->setAccessibleName(QStringLiteral("Notes"));
    QFont font = QApplication::font();
    font.setPixelSize(18); // 18 points: one point is one pixel here
    editor->setFont(font);
    editor->setUndoRedoEnabled(true);
    editor->document()->setDocumentMargin(8);
    editor->setFrameShape(QFrame::NoFrame);
    editor->setPlainText(settings().value(notesKey).toString());
    editor->moveCursor(QTextCursor::End);
    layout->addWidget(editor);
    // Connected only after the saved text is in place, so that loading it does not write it back.
    connect(editor, &QPlainTextEdit::textChanged, this, &SpeakerNotes::textDidChange);
    window->resize(340, 260);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // 372 is the window's width of 340 plus a gap of 32: on an area 1920 wide starting at 0
        // the window begins at 1548 and ends 32 short of the right edge.
        window->move(area.x() + area.width() - 372, area.y() + 32);
    }
    // Must come before toggle() first shows the window.
    markSticky(window);
    m_panel = window;
    m_editor = editor;
}

void SpeakerNotes::textDidChange() {
    if (!m_editor)
        return;
    QSettings s = settings();
    s.setValue(notesKey, m_editor->toPlainText());
    // Writes the change out now instead of leaving it to QSettings' own later sync, so the text
    // survives a crash.
    s.sync();
}

} // namespace tamsel
