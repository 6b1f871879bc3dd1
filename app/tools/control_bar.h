#pragma once

// What the control bar's view (qml/ControlBar.qml) calls: a copy of the tools' actions taken when
// the bar is made, the pen colours for its swatches, and the tool tips.

#include "tools/recording_tools.h"

#include <QObject>
#include <QPointF>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace tamsel {

class BarActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made with the control bar")
    // The swatches: a list of {name, color} in the pens' order.
    Q_PROPERTY(QVariantList colors READ colors CONSTANT)
public:
    explicit BarActions(ToolActions actions, QObject* parent = nullptr);

    QVariantList colors() const;

    Q_INVOKABLE void pen() { m_actions.pen(); }
    Q_INVOKABLE void spot() { m_actions.spot(); }
    Q_INVOKABLE void color(int index) { m_actions.color(index); }
    Q_INVOKABLE void thick(bool value) { m_actions.thick(value); }
    Q_INVOKABLE void fade() { m_actions.fade(); }
    Q_INVOKABLE void clear() { m_actions.clear(); }
    Q_INVOKABLE void size() { m_actions.size(); }
    Q_INVOKABLE void shape() { m_actions.shape(); }
    Q_INVOKABLE void notes() { m_actions.notes(); }
    Q_INVOKABLE void pause() { m_actions.pause(); }
    Q_INVOKABLE void restart() { m_actions.restart(); }
    Q_INVOKABLE void discard() { m_actions.discard(); }
    Q_INVOKABLE void stop() { m_actions.stop(); }

    // Shows `text` as the desktop's tool tip at `global` (root coordinates); hideTip() takes it away.
    Q_INVOKABLE void showTip(const QString& text, QPointF global);
    Q_INVOKABLE void hideTip();

private:
    ToolActions m_actions;
};

} // namespace tamsel
