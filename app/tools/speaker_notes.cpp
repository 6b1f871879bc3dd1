#include "tools/speaker_notes.h"

#include "panels/floating_panel.h"
#include "panels/sway.h"

#include "capture/capture_backend.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSettings>
#include <QVBoxLayout>
#include <QWidget>

namespace tamsel {

namespace {

const QString notesKey = QStringLiteral("speakerNotes");

QSettings settings() {
    return QSettings(QStringLiteral("Tamsel"), QStringLiteral("Tamsel"));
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
    delete m_panel;
}

bool SpeakerNotes::isShown() const {
    return m_panel && m_panel->isVisible() && !m_panel->isMinimized();
}

void SpeakerNotes::toggle() {
    if (isShown()) {
        m_place = m_panel->pos();
        m_panel->hide();
        return;
    }
    if (!m_panel)
        make();
    // On every desktop each time it shows: a window manager forgets that of a window it unmapped.
    FloatingPanel::markSticky(m_panel->winId());
    // Shown de-iconified, among our panels at its level.
    m_panel->setWindowState(m_panel->windowState() & ~Qt::WindowMinimized);
    m_panel->show();
    // sway centres every window it maps: it is asked for the notes' place.
    sway::place(QStringLiteral("Speaker notes"), m_place);
    FloatingPanel::orderFront(m_panel->windowHandle(), FloatingPanel::SpeakerNotesLevel);
    FloatingPanel::markSticky(m_panel->winId());
    m_panel->activateWindow();
    m_editor->setFocus();
}

void SpeakerNotes::make() {
    auto* window = new NotesWindow;
    // The desktop portal records the screen as it is, our windows and all.
    window->setWindowTitle(captureBackend() == CaptureBackend::portal
                               ? QStringLiteral("Speaker notes \u2014 recorded on Wayland")
                               : QStringLiteral("Speaker notes \u2014 not recorded"));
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
    connect(editor, &QPlainTextEdit::textChanged, this, &SpeakerNotes::textDidChange);
    window->resize(340, 260);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.x() + area.width() - 372, area.y() + 32);
    }
    m_place = window->pos();
    FloatingPanel::markSticky(window->winId());
    m_panel = window;
    m_editor = editor;
}

void SpeakerNotes::textDidChange() {
    if (!m_editor)
        return;
    QSettings s = settings();
    s.setValue(notesKey, m_editor->toPlainText());
    s.sync();
}

} // namespace tamsel
