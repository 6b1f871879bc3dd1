import QtQuick
import TamselApp

// A tool tip of the control bar in the house look: cream text on ink, square corners.
Rectangle {
    id: tip

    property string text

    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 10
    color: Brand.ink
    border.width: 1
    border.color: Qt.rgba(Brand.cream.r, Brand.cream.g, Brand.cream.b, 0.35)

    Accessible.role: Accessible.ToolTip
    Accessible.name: text

    Text {
        id: label
        anchors.centerIn: parent
        text: tip.text
        font: Brand.font("HankenGrotesk-Regular_Medium", 12)
        color: Brand.cream
    }
}
