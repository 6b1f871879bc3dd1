import QtQuick
import TamselApp

// The control bar's button: a label 13 points high with 10 points each side, 28 points high,
// square corners. On: ink on cream. Otherwise cream on white at 0.08 (0.25 while pressed), or on
// `fill` when one is given. The tool tip shows after the pointer rests on it.
Item {
    id: chip

    property string text
    property bool on: false
    property color fill: "transparent" // none while fully transparent
    property string tip
    property BarActions tips: null // shows the tool tip
    signal clicked

    implicitWidth: label.implicitWidth + 20
    implicitHeight: 28

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: tip
    Accessible.checkable: on
    Accessible.checked: on
    Accessible.onPressAction: chip.clicked()

    Rectangle {
        anchors.fill: parent
        color: chip.fill.a > 0 ? chip.fill
             : chip.on ? Brand.cream
             : Qt.rgba(1, 1, 1, area.pressed ? 0.25 : 0.08)
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: chip.text
        font: Brand.font("HankenGrotesk-Regular_SemiBold", 13)
        color: chip.on ? Brand.ink : Brand.cream
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: chip.tip !== ""
        onClicked: chip.clicked()
        onExited: if (chip.tips) chip.tips.hideTip()
        onPressed: if (chip.tips) chip.tips.hideTip()
    }
    Timer {
        interval: 700
        running: area.containsMouse && !area.pressed && chip.tip !== "" && chip.tips !== null
        onTriggered: chip.tips.showTip(chip.tip, chip.mapToGlobal(chip.width / 2, chip.height + 4))
    }
}
