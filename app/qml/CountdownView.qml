import QtQuick
import TamselApp

// The countdown's panel: the number over "Click to start now" (one button that starts at once),
// and "Cancel" below.
Rectangle {
    id: countdown

    property int number: 3
    signal skip
    signal cancel

    implicitWidth: 240
    implicitHeight: 260
    color: Qt.rgba(Brand.ink.r, Brand.ink.g, Brand.ink.b, 0.9)

    Column {
        anchors.centerIn: parent
        spacing: 4

        Item {
            id: skipButton
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.max(numberLabel.implicitWidth, hint.implicitWidth)
            height: numberLabel.implicitHeight + hint.implicitHeight

            Accessible.role: Accessible.Button
            Accessible.name: "Click to start now"
            Accessible.description: String(countdown.number)
            Accessible.onPressAction: countdown.skip()

            Text {
                id: numberLabel
                objectName: "number"
                anchors.horizontalCenter: parent.horizontalCenter
                text: countdown.number
                font: Brand.font("Anton-Regular", 120)
                color: Brand.cream
            }
            Text {
                id: hint
                anchors.top: numberLabel.bottom
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Click to start now"
                font: Brand.font("HankenGrotesk-Regular", 14)
                color: Brand.muted
            }
            MouseArea {
                anchors.fill: parent
                onClicked: countdown.skip()
            }
        }
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: cancelLabel.implicitWidth
            height: cancelLabel.implicitHeight + 12

            Text {
                id: cancelLabel
                anchors.bottom: parent.bottom
                text: "Cancel"
                font: Brand.font("HankenGrotesk-Regular_SemiBold", 14, true)
                color: Brand.cream

                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.onPressAction: countdown.cancel()

                MouseArea {
                    anchors.fill: parent
                    onClicked: countdown.cancel()
                }
            }
        }
    }
}
