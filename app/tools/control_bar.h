#pragma once

// What the control bar's view (qml/ControlBar.qml) calls: a copy of the tools' actions taken when
// the bar is made, the pen colours for its swatches, and the tool tips.

#include "tools/recording_tools.h"

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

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

    // Shows `text` as a tool tip in the house look, centred on `global`'s x (root coordinates) just
    // above the bar, so that it covers none of the bar's chips; hideTip() takes it away.
    Q_INVOKABLE void showTip(const QString& text, QPointF global);
    Q_INVOKABLE void hideTip();

    // The bar the tips stand above.
    void setBar(FloatingPanel* bar) { m_bar = bar; }
    // The tip's panel while it shows, else null (tests).
    FloatingPanel* tip() const;

private:
    ToolActions m_actions;
    QPointer<FloatingPanel> m_bar;
    std::unique_ptr<FloatingPanel> m_tip;
};

} // namespace tamsel
