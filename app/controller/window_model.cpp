/*
 * Holds the state behind the main window's QML properties and turns it into the strings and lists
 * that the views bind to. Setters write a field and emit its signal; a binding then reads the
 * property again, and the phase name, the lists and the transfer text are built anew at that read.
 * Nothing built is cached, so there is no second copy to keep in step.
 */
#include "controller/window_model.h"

#include <QLocale>
#include <QVariantMap>

namespace tamsel {

namespace {

// Stores `value` in `field` and announces it, only when it differs.
template <typename T, typename Signal>
void assign(WindowModel* model, T& field, const T& value, Signal changed) {
    // Works through the type's own ==, so that operator decides what counts as news.
    if (field == value)
        return;
    // Stored before the signal, since directly connected slots read the getter during the emit and
    // would otherwise see the old value.
    field = value;
    emit(model->*changed)();
}

} // namespace

QString Phase::name() const {
    switch (kind) {
    case recording:
        return QStringLiteral("recording");
    case signedOut:
        return QStringLiteral("signedOut");
    case needsPermission:
        return QStringLiteral("needsPermission");
    case ready:
        return QStringLiteral("ready");
    }
    // Reached only by a kind outside the enumerators; without a default case, compilers can warn
    // when a new one is not handled.
    return {};
}

QString Transfer::text() const {
    const QLocale locale;
    const auto size = [&locale](qint64 bytes) {
        return locale.formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
    };
    // The five values go in with one arg() call, so a percent sign inside one is not taken for a
    // placeholder. The noun follows the total: "0 of 1 part".
    QString text = QStringLiteral("%1 of %2 %3 · %4 of %5")
                       .arg(locale.toString(partsSent), locale.toString(partsTotal),
                            partsTotal == 1 ? QStringLiteral("part") : QStringLiteral("parts"),
                            size(bytesSent), size(bytesTotal));
    // With 3 of 7 parts taken, the one under way is part 4; the minimum keeps 7 of 7 from reading
    // "part 8 of 7". At zero nothing is added.
    if (partsSending == 1)
        text += QStringLiteral(" · sending part %1 of %2")
                    .arg(locale.toString(std::min(partsSent + 1, partsTotal)), locale.toString(partsTotal));
    else if (partsSending > 1)
        text += QStringLiteral(" · sending %1 parts").arg(locale.toString(partsSending));
    return text;
}

WindowModel::WindowModel(QObject* parent)
    : QObject(parent) {}

void WindowModel::setPhase(Phase phase) {
    // Phases other than recording compare equal whatever their pause flag, so a differing flag
    // alone is neither stored nor announced there.
    assign(this, m_phase, phase, &WindowModel::phaseChanged);
}

void WindowModel::setElapsed(int seconds) {
    assign(this, m_elapsed, seconds, &WindowModel::elapsedChanged);
}

void WindowModel::setDisplays(const QList<Screen>& displays) {
    m_displays = displays;
    emit displaysChanged();
}

QVariantList WindowModel::displayList() const {
    QVariantList list;
    for (const Screen& s : m_displays)
        list.append(QVariantMap{{"id", s.id}, {"width", s.width}, {"height", s.height}});
    return list;
}

void WindowModel::setWindows(const QList<CaptureWindow>& windows) {
    // List equality includes order: the same windows in another order count as a change.
    assign(this, m_windows, windows, &WindowModel::windowsChanged);
}

QVariantList WindowModel::windowList() const {
    QVariantList list;
    for (const CaptureWindow& w : m_windows)
        list.append(QVariantMap{{"id", w.windowID}, {"application", w.application}, {"title", w.title}});
    return list;
}

void WindowModel::setStarting(bool starting) {
    assign(this, m_starting, starting, &WindowModel::startingChanged);
}

void WindowModel::setCamera(bool camera) {
    assign(this, m_camera, camera, &WindowModel::cameraChanged);
}

void WindowModel::setCircleSize(const QString& size) {
    assign(this, m_circleSize, size, &WindowModel::circleSizeChanged);
}

void WindowModel::setShape(const QString& shape) {
    assign(this, m_shape, shape, &WindowModel::shapeChanged);
}

void WindowModel::setBackground(const QString& background) {
    assign(this, m_background, background, &WindowModel::backgroundChanged);
}

void WindowModel::setMicrophone(bool on) {
    assign(this, m_microphone, on, &WindowModel::microphoneChanged);
}

void WindowModel::setSystemAudio(bool on) {
    assign(this, m_systemAudio, on, &WindowModel::systemAudioChanged);
}

void WindowModel::setUploading(int count) {
    assign(this, m_uploading, count, &WindowModel::uploadingChanged);
}

void WindowModel::setWaiting(int count) {
    assign(this, m_waiting, count, &WindowModel::waitingChanged);
}

void WindowModel::setFailure(const std::optional<QString>& text) {
    // No value and an empty string differ here: both give an empty failureText(), but only the
    // latter sets hasFailure().
    assign(this, m_failure, text, &WindowModel::failureChanged);
}

void WindowModel::setDamaged(const QString& text) {
    assign(this, m_damaged, text, &WindowModel::damagedChanged);
}

void WindowModel::setTransfer(const std::optional<Transfer>& transfer) {
    // Compares the raw counts, so a few more bytes are announced even when the rounded text stays
    // the same.
    assign(this, m_transfer, transfer, &WindowModel::transferChanged);
}

void WindowModel::setNote(const std::optional<QString>& text) {
    assign(this, m_note, text, &WindowModel::noteChanged);
}

void WindowModel::setAccount(const QString& account) {
    assign(this, m_account, account, &WindowModel::accountChanged);
}

void WindowModel::setShortcutHint(const QString& hint) {
    assign(this, m_shortcutHint, hint, &WindowModel::shortcutHintChanged);
}

void WindowModel::setVisible(bool visible) {
    // Showing a window already marked visible therefore emits nothing.
    assign(this, m_visible, visible, &WindowModel::visibleChanged);
}

} // namespace tamsel
