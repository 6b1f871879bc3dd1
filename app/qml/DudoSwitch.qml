import QtQuick
import TamselApp

// A labelled on/off row: the title on the left, a square switch on the right (ink track when on,
// rule when off, the cream knob 2 points from the end it points to). The whole row toggles.
Item {
    id: row

    property string title
    property bool on
    signal toggle

    implicitWidth: label.implicitWidth + 16 + track.width
    implicitHeight: Math.max(label.implicitHeight, track.height) + 16
    opacity: enabled ? 1 : 0.45

    activeFocusOnTab: true
    Keys.onSpacePressed: row.toggle()
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: on ? "On" : "Off"
    Accessible.checkable: true
    Accessible.checked: on
    Accessible.selected: on
    Accessible.onPressAction: if (enabled) row.toggle()
    Accessible.onToggleAction: if (enabled) row.toggle()

    Text {
        id: label
        anchors.left: parent.left
        anchors.right: track.left
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideRight
        text: row.title
        font: Brand.font("HankenGrotesk-Regular_Medium", 15)
        color: Brand.ink
    }
    Rectangle {
        id: track
        objectName: "track"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 38
        height: 20
        color: row.on ? Brand.ink : Brand.rule

        Rectangle {
            objectName: "knob"
            width: 16
            height: 16
            x: row.on ? track.width - width - 2 : 2
            anchors.verticalCenter: parent.verticalCenter
            color: Brand.cream
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: row.toggle()
    }
}
