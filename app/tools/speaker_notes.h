#pragma once

// Speaker notes: a small text window near the top-right corner of the screen for notes to read
// while recording. It stays above ordinary windows, is on every desktop, and is never part of a
// recording (a display capture hides every window of ours that the controller does not name, and
// it never names this one). The plain text is saved on every change under "speakerNotes" in the
// settings and comes back when the window is made, also after a restart.

#include <QObject>
#include <QPlainTextEdit>
#include <QPoint>
#include <QPointer>
#include <QWidget>

namespace tamsel {

class SpeakerNotes : public QObject {
    Q_OBJECT
public:
    explicit SpeakerNotes(QObject* parent = nullptr);
    ~SpeakerNotes() override;

    // Shows the window when it is hidden (made on first use, with the saved notes, and then kept:
    // it comes back where the user left it) and gives it the keyboard; hides it when it is shown.
    // Needs a QApplication; GUI thread.
    void toggle();
    bool isShown() const;

    // The window and its text, once made; null before.
    QWidget* panel() const { return m_panel; }
    QPlainTextEdit* editor() const { return m_editor; }

private:
    void make();
    void textDidChange();

    QPointer<QWidget> m_panel;
    QPointer<QPlainTextEdit> m_editor;
    QPoint m_place; // where the window shows next: where the user left it
};

} // namespace tamsel
