import QtQuick
import TamselApp

// The main window's large buttons: filled red (ink while hovered) with white text, or outlined
// with ink text on a clear ground (paper while hovered). 0.8 while pressed, 0.45 when disabled.
Item {
    id: button

    property string text
    property bool filled: true
    // A white dot before the text (the record buttons).
    property bool dot: false
    readonly property bool hovered: look.hovering
    readonly property bool pressed: area.pressed
    signal clicked

    implicitWidth: label.implicitWidth + 40
    implicitHeight: Math.max(44, label.implicitHeight + 20)
    opacity: !enabled ? 0.45 : pressed ? 0.8 : 1

    activeFocusOnTab: true
    Keys.onSpacePressed: button.clicked()
    Keys.onReturnPressed: button.clicked()
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) button.clicked()

    Hovering {
        id: look
        anchors.fill: parent

        Rectangle {
            anchors.fill: parent
            color: button.filled ? (look.hovering ? Brand.ink : Brand.red)
                                 : (look.hovering ? Brand.paper : "transparent")
            border.width: button.filled ? 0 : 1.5
            border.color: Brand.ink
        }
        Rectangle {
            visible: button.dot
            x: (button.width - Math.min(label.width, label.contentWidth) - 19) / 2
            anchors.verticalCenter: parent.verticalCenter
            width: 11
            height: 11
            radius: 5.5
            color: "white"
        }
        Text {
            id: label
            anchors.fill: parent
            anchors.leftMargin: button.dot ? 12 + 19 : 12
            anchors.rightMargin: 12
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            text: button.text
            font: Brand.font("HankenGrotesk-Regular_SemiBold", 16)
            color: button.filled ? "white" : Brand.ink
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}
