// The controller's side of the recording tools (control bar, drawing overlay, pen) and of the
// speaker notes.

#include "controller/app_delegate.h"

#include "camera/camera_bubble.h"
#include "controller/notifier.h"
#include "tools/recording_tools.h"
#include "tools/speaker_notes.h"

#include "capture/capture_backend.h"

namespace tamsel {

// The tools and the notes live as long as the controller; the bar's own commands go to it, held
// weakly.
void AppDelegate::setUpTools() {
    if (!m_tools)
        m_tools = new RecordingTools(this);
    if (!m_notes)
        m_notes = new SpeakerNotes(this);
    QPointer<AppDelegate> self(this);
    ToolActions& actions = m_tools->actions;
    actions.size = [self] {
        if (self)
            self->setCircleSize(self->m_bubble->size().next());
    };
    actions.shape = [self] {
        if (self)
            self->setShape(self->m_bubble->shape().next());
    };
    actions.notes = [self] {
        if (self)
            self->toggleNotes();
    };
    actions.pause = [self] {
        if (self)
            self->togglePause();
    };
    actions.restart = [self] {
        if (self)
            self->restart();
    };
    actions.discard = [self] {
        if (self)
            self->discard();
    };
    actions.stop = [self] {
        if (self)
            self->stop();
    };
}

std::optional<quint32> AppDelegate::toolsBegin(QScreen* on, bool canDraw, bool hasCamera) {
    return m_tools ? m_tools->begin(on, canDraw, hasCamera) : std::nullopt;
}

void AppDelegate::toolsEnd() {
    if (m_tools)
        m_tools->end();
}

void AppDelegate::toolsSetPen(bool on) {
    if (m_tools)
        m_tools->setPen(on);
}

void AppDelegate::toolsSetElapsed(int seconds) {
    if (m_tools)
        m_tools->model().setElapsed(seconds);
}

void AppDelegate::toolsSetKeys(const QString& record, const QString& pen) {
    if (m_tools) {
        m_tools->model().setRecordKeys(record);
        m_tools->model().setPenKeys(pen);
    }
}

void AppDelegate::toolsSetPaused(bool paused) {
    if (m_tools)
        m_tools->model().setPaused(paused);
}

SpeakerNotes* AppDelegate::speakerNotes() const {
    return m_notes;
}

void AppDelegate::toggleNotes() {
    if (!m_notes)
        return;
    m_notes->toggle();
    // The desktop portal records the screen as it is: notes opened during a display recording
    // show in it, and the person should know at once.
    if (m_notes->isShown() && m_recorder && m_source && m_source->isDisplay() &&
        captureBackend() == CaptureBackend::portal)
        m_notifier->notify(QString::fromUtf8(waylandNotesRecorded), 8000);
}

} // namespace tamsel
