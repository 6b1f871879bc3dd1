/*
 * Both overloads end in the same steps: empty the panel's content item, attach the view, then tie
 * its size to the content's.
 */
#include "panels/first_click_host.h"

#include "look/views.h"
#include "panels/floating_panel.h"

namespace tamsel {

QQuickItem* FirstClickHost::host(FloatingPanel* panel, const QString& type, const QVariantMap& properties) {
    QQuickItem* view = Views::make(type, properties);
    return view ? host(panel, view) : nullptr;
}

QQuickItem* FirstClickHost::host(FloatingPanel* panel, QQuickItem* view) {
    QQuickItem* content = panel->contentItem();
    // Whatever the panel held before goes: one view per panel.
    for (QQuickItem* old : content->childItems()) {
        // Detaching removes the old view from the scene at once; its deletion waits for the event
        // loop.
        old->setParentItem(nullptr);
        old->deleteLater();
    }
    view->setParent(panel);
    view->setParentItem(content);
    view->setSize(content->size());
    // With the view as context, the connection ends when the view is deleted.
    QObject::connect(content, &QQuickItem::widthChanged, view,
                     [view, content] { view->setWidth(content->width()); });
    QObject::connect(content, &QQuickItem::heightChanged, view,
                     [view, content] { view->setHeight(content->height()); });
    return view;
}

} // namespace tamsel
