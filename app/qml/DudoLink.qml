import QtQuick
import TamselApp

// A text link: underlined ink text, red while hovered; the label's rectangle takes clicks.
Item {
    id: link

    property string text
    readonly property bool hovered: look.hovering
    signal clicked

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    opacity: enabled ? 1 : 0.45

    activeFocusOnTab: true
    Keys.onSpacePressed: link.clicked()
    Keys.onReturnPressed: link.clicked()
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: if (enabled) link.clicked()

    Hovering {
        id: look
        anchors.fill: parent

        Text {
            id: label
            text: link.text
            font: Brand.font("HankenGrotesk-Regular_SemiBold", 13, true)
            color: look.hovering ? Brand.red : Brand.ink
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: link.clicked()
    }
}
