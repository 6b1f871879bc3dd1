#pragma once

// What the main window shows, copied in by the controller's sync(). The views read only this model;
// each setter reports a change (its ...Changed signal) only when the value really differs, so a
// refresh without news redraws nothing, except `displays`, which is announced on every write.

#include "capture/capture_source.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tamsel {

// Which screen the main window shows. Two phases are equal when they are the same case and, while
// recording, have the same pause flag. A plain value.
struct Phase {
    enum Kind { recording, signedOut, needsPermission, ready };
    Kind kind = signedOut;
    bool paused = false; // only meaningful while recording

    static Phase recordingPaused(bool paused) { return {recording, paused}; }
    // "recording", "signedOut", "needsPermission" or "ready".
    QString name() const;
    friend bool operator==(const Phase& a, const Phase& b) {
        return a.kind == b.kind && (a.kind != recording || a.paused == b.paused);
    }
};

// One known display: its id (the RandR output id, also its identity in lists) and its size in points.
struct Screen {
    Q_GADGET
    Q_PROPERTY(quint32 id MEMBER id)
    Q_PROPERTY(int width MEMBER width)
    Q_PROPERTY(int height MEMBER height)
public:
    quint32 id = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Screen&, const Screen&) = default;
};

// How far the uploads under way have gone, summed over them: the parts and bytes of their movies
// the service has taken of all their movies hold, and how many parts are on their way now (with no
// byte figure: what has left the program is mostly in the kernel's buffers, not at the service).
struct Transfer {
    qint64 partsSent = 0;
    qint64 partsTotal = 0;
    qint64 bytesSent = 0;
    qint64 bytesTotal = 0;
    qint64 partsSending = 0;

    // "3 of 7 parts · 12.4 MB of 30.1 MB", then " · sending part 4 of 7" while one part is on
    // its way (" · sending 2 parts" for several): sizes in decimal units, one decimal, as the
    // desktop's file tools give them, in the application's locale.
    QString text() const;
    friend bool operator==(const Transfer&, const Transfer&) = default;
};

// GUI thread only.
class WindowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the main window")
    // "recording", "signedOut", "needsPermission" or "ready"; with `paused` while recording.
    Q_PROPERTY(QString phase READ phaseName NOTIFY phaseChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY phaseChanged)
    Q_PROPERTY(int elapsed READ elapsed NOTIFY elapsedChanged)
    // Each display as {id, width, height}, main display first.
    Q_PROPERTY(QVariantList displays READ displayList NOTIFY displaysChanged)
    // Each window as {id, application, title}.
    Q_PROPERTY(QVariantList windows READ windowList NOTIFY windowsChanged)
    Q_PROPERTY(bool starting READ starting NOTIFY startingChanged)
    Q_PROPERTY(bool camera READ camera NOTIFY cameraChanged)
    Q_PROPERTY(QString circleSize READ circleSize NOTIFY circleSizeChanged)
    Q_PROPERTY(QString shape READ shape NOTIFY shapeChanged)
    Q_PROPERTY(QString background READ background NOTIFY backgroundChanged)
    Q_PROPERTY(bool microphone READ microphone NOTIFY microphoneChanged)
    Q_PROPERTY(bool systemAudio READ systemAudio NOTIFY systemAudioChanged)
    Q_PROPERTY(int uploading READ uploading NOTIFY uploadingChanged)
    Q_PROPERTY(int waiting READ waiting NOTIFY waitingChanged)
    // Empty when there is none.
    Q_PROPERTY(QString failure READ failureText NOTIFY failureChanged)
    Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY failureChanged)
    // What to say of recordings whose record cannot be read, and where their movies are; empty
    // when there are none.
    Q_PROPERTY(QString damaged READ damaged NOTIFY damagedChanged)
    // How far the uploads under way have gone (Transfer::text()); empty when unknown.
    Q_PROPERTY(QString transfer READ transferText NOTIFY transferChanged)
    // Empty when there is none.
    Q_PROPERTY(QString note READ noteText NOTIFY noteChanged)
    Q_PROPERTY(QString account READ account NOTIFY accountChanged)
    // How the record shortcut works here: its keys, or how to bind one on this desktop.
    Q_PROPERTY(QString shortcutHint READ shortcutHint NOTIFY shortcutHintChanged)
    Q_PROPERTY(bool visible READ visible NOTIFY visibleChanged)

public:
    explicit WindowModel(QObject* parent = nullptr);

    Phase phase() const { return m_phase; }
    void setPhase(Phase phase);
    QString phaseName() const { return m_phase.name(); }
    bool paused() const { return m_phase.kind == Phase::recording && m_phase.paused; }

    int elapsed() const { return m_elapsed; }
    void setElapsed(int seconds);

    const QList<Screen>& displays() const { return m_displays; }
    // Stores and announces the list even when it is the same.
    void setDisplays(const QList<Screen>& displays);
    QVariantList displayList() const;

    const QList<CaptureWindow>& windows() const { return m_windows; }
    void setWindows(const QList<CaptureWindow>& windows);
    QVariantList windowList() const;

    bool starting() const { return m_starting; }
    void setStarting(bool starting);
    bool camera() const { return m_camera; }
    void setCamera(bool camera);
    QString circleSize() const { return m_circleSize; }
    void setCircleSize(const QString& size);
    QString shape() const { return m_shape; }
    void setShape(const QString& shape);
    QString background() const { return m_background; }
    void setBackground(const QString& background);
    bool microphone() const { return m_microphone; }
    void setMicrophone(bool on);
    bool systemAudio() const { return m_systemAudio; }
    void setSystemAudio(bool on);
    int uploading() const { return m_uploading; }
    void setUploading(int count);
    int waiting() const { return m_waiting; }
    void setWaiting(int count);
    std::optional<QString> failure() const { return m_failure; }
    void setFailure(const std::optional<QString>& text);
    QString failureText() const { return m_failure.value_or(QString()); }
    bool hasFailure() const { return m_failure.has_value(); }
    QString damaged() const { return m_damaged; }
    void setDamaged(const QString& text);
    std::optional<Transfer> transfer() const { return m_transfer; }
    void setTransfer(const std::optional<Transfer>& transfer);
    QString transferText() const { return m_transfer ? m_transfer->text() : QString(); }
    std::optional<QString> note() const { return m_note; }
    void setNote(const std::optional<QString>& text);
    QString noteText() const { return m_note.value_or(QString()); }
    QString account() const { return m_account; }
    void setAccount(const QString& account);
    QString shortcutHint() const { return m_shortcutHint; }
    void setShortcutHint(const QString& hint);
    bool visible() const { return m_visible; }
    void setVisible(bool visible);

signals:
    void phaseChanged();
    void elapsedChanged();
    void displaysChanged();
    void windowsChanged();
    void startingChanged();
    void cameraChanged();
    void circleSizeChanged();
    void shapeChanged();
    void backgroundChanged();
    void microphoneChanged();
    void systemAudioChanged();
    void uploadingChanged();
    void waitingChanged();
    void failureChanged();
    void damagedChanged();
    void transferChanged();
    void noteChanged();
    void accountChanged();
    void shortcutHintChanged();
    void visibleChanged();

private:
    Phase m_phase;
    int m_elapsed = 0;
    QList<Screen> m_displays;
    QList<CaptureWindow> m_windows;
    bool m_starting = false;
    bool m_camera = false;
    QString m_circleSize = QStringLiteral("Medium");
    QString m_shape = QStringLiteral("Circle");
    QString m_background = QStringLiteral("No effect");
    bool m_microphone = true;
    bool m_systemAudio = true;
    int m_uploading = 0;
    int m_waiting = 0;
    std::optional<QString> m_failure;
    QString m_damaged;
    std::optional<Transfer> m_transfer;
    std::optional<QString> m_note;
    QString m_account;
    QString m_shortcutHint = QStringLiteral("Ctrl+Alt+Shift+R starts and stops from any app.");
    bool m_visible = false;
};

} // namespace tamsel
