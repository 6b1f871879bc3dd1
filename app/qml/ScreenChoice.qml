import QtQuick
import TamselApp

// One screen's overlay of the picker: dimmed (less while the pointer is over it, with a red
// border), its name and size in the middle; a click anywhere picks it.
Item {
    id: choice

    property string name
    property string size
    // The screen's own picture, taken when the picker opened, shown under the dimming where no
    // compositing manager blends the overlay with the screen; empty otherwise.
    property var backdrop
    readonly property bool hovering: hover.hovered
    signal pick
    signal cancel

    Accessible.role: Accessible.Button
    Accessible.name: "Record this screen: " + name
    Accessible.onPressAction: choice.pick()

    HoverHandler {
        id: hover
    }
    MouseArea {
        anchors.fill: parent
        onClicked: choice.pick()
    }
    Loader {
        anchors.fill: parent
        active: choice.backdrop !== undefined
        sourceComponent: PictureItem {
            image: choice.backdrop
        }
    }
    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        color: Brand.ink
        opacity: choice.hovering ? 0.55 : 0.72
    }
    Rectangle {
        objectName: "border"
        anchors.fill: parent
        color: "transparent"
        border.width: 8
        border.color: choice.hovering ? Brand.red : Qt.rgba(Brand.muted.r, Brand.muted.g, Brand.muted.b, 0.4)
    }
    Column {
        anchors.centerIn: parent
        spacing: 10

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "RECORD THIS SCREEN"
            font: Brand.font("Anton-Regular", 54)
            color: Brand.cream
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: choice.name + " \u00b7 " + choice.size
            font: Brand.font("HankenGrotesk-Regular_Medium", 18)
            color: Brand.cream
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Click anywhere on it"
            font: Brand.font("HankenGrotesk-Regular", 15)
            color: Brand.muted
        }
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: cancelLabel.implicitWidth
            height: cancelLabel.implicitHeight + 18

            Text {
                id: cancelLabel
                anchors.bottom: parent.bottom
                text: "Cancel (Esc)"
                font: Brand.font("HankenGrotesk-Regular_SemiBold", 14, true)
                color: Brand.cream

                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.onPressAction: choice.cancel()

                MouseArea {
                    anchors.fill: parent
                    onClicked: choice.cancel()
                }
            }
        }
    }
}
