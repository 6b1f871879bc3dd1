import QtQuick

// Tracks whether the pointer is over its content: children bind to `hovering`.
Item {
    id: hovering
    // True while the pointer is over the content.
    readonly property bool hovering: hover.hovered

    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height

    HoverHandler {
        id: hover
    }
}
