import QtQuick
import TamselApp

// The control bar: the drawing row while the pen is on (five swatches, Thin, Thick, Fade, Clear),
// then the time and the commands. Dark, sized exactly to its content; dragging its background
// moves the bar.
Rectangle {
    id: bar

    required property ToolsModel model
    required property BarActions actions

    implicitWidth: column.implicitWidth + 16
    implicitHeight: column.implicitHeight + 16
    color: Qt.rgba(Brand.ink.r, Brand.ink.g, Brand.ink.b, 0.94)

    MouseArea {
        anchors.fill: parent
        property point grab
        property bool moving: false
        // Native Wayland places windows itself: the desktop drags the bar there.
        onPressed: (mouse) => {
            grab = Qt.point(mouse.x, mouse.y)
            moving = !bar.Window.window.beginSystemMove()
        }
        onPositionChanged: (mouse) => {
            if (!moving)
                return
            const w = bar.Window.window
            w.x += mouse.x - grab.x
            w.y += mouse.y - grab.y
        }
    }

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 6

        Row {
            objectName: "drawingRow"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: bar.model.pen
            spacing: 6

            Repeater {
                model: bar.actions.colors
                delegate: Rectangle {
                    required property int index
                    required property var modelData
                    readonly property bool selected: bar.model.color === index
                    anchors.verticalCenter: parent.verticalCenter
                    width: 18
                    height: 18
                    radius: 9
                    color: modelData.color
                    border.width: selected ? 3 : 1
                    border.color: selected ? Brand.cream : Qt.rgba(1, 1, 1, 0.35)

                    Accessible.role: Accessible.RadioButton
                    Accessible.name: modelData.name
                    Accessible.checkable: true
                    Accessible.checked: selected
                    Accessible.onPressAction: bar.actions.color(index)

                    MouseArea {
                        id: swatchArea
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: bar.actions.color(index)
                        onExited: bar.actions.hideTip()
                    }
                    Timer {
                        interval: 700
                        running: swatchArea.containsMouse && !swatchArea.pressed
                        onTriggered: bar.actions.showTip(modelData.name, parent.mapToGlobal(9, 22))
                    }
                }
            }
            Chip { text: "Thin"; on: !bar.model.thick; tips: bar.actions; onClicked: bar.actions.thick(false) }
            Chip { text: "Thick"; on: bar.model.thick; tips: bar.actions; onClicked: bar.actions.thick(true) }
            Chip {
                text: "Fade"
                on: bar.model.fade
                tip: "Lines disappear after a few seconds"
                tips: bar.actions
                onClicked: bar.actions.fade()
            }
            Chip { text: "Clear"; tips: bar.actions; onClicked: bar.actions.clear() }
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6

            Row {
                id: time
                objectName: "elapsed"
                readonly property string value:
                    Math.floor(bar.model.elapsed / 60) + ":" + String(bar.model.elapsed % 60).padStart(2, "0")
                anchors.verticalCenter: parent.verticalCenter
                leftPadding: 4
                rightPadding: 4
                spacing: 6

                Accessible.role: Accessible.StaticText
                Accessible.name: "Elapsed time"
                Accessible.description: value

                Rectangle {
                    objectName: "recordingDot"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 9
                    height: 9
                    radius: 4.5
                    color: bar.model.paused ? Brand.muted : Brand.red
                }
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    Repeater {
                        model: time.value.length
                        delegate: Text {
                            required property int index
                            readonly property string character: time.value.charAt(index)
                            // Digits of equal width: the time does not jitter as it counts.
                            width: character >= "0" && character <= "9" ? digit.advanceWidth : implicitWidth
                            horizontalAlignment: Text.AlignHCenter
                            text: character
                            font: digit.font
                            color: Brand.cream
                        }
                    }
                }
                TextMetrics {
                    id: digit
                    font: Brand.font("HankenGrotesk-Regular_SemiBold", 13)
                    text: "0"
                }
            }
            Chip {
                visible: bar.model.canDraw
                text: "Draw"
                on: bar.model.pen
                tip: bar.model.penKeys ? "Draw on the screen (" + bar.model.penKeys + ")" : "Draw on the screen"
                tips: bar.actions
                onClicked: bar.actions.pen()
            }
            Chip {
                visible: bar.model.canSpot
                text: "Spot"
                on: bar.model.spot
                tip: "Highlight the cursor"
                tips: bar.actions
                onClicked: bar.actions.spot()
            }
            Chip {
                visible: bar.model.hasCamera
                text: "Size"
                tip: "Camera bubble size"
                tips: bar.actions
                onClicked: bar.actions.size()
            }
            Chip {
                visible: bar.model.hasCamera
                text: "Shape"
                tip: "Circle, rounded or portrait"
                tips: bar.actions
                onClicked: bar.actions.shape()
            }
            Chip {
                text: "Notes"
                tip: bar.model.notesRecorded ? "Speaker notes, recorded on Wayland" : "Speaker notes, not recorded"
                tips: bar.actions
                onClicked: bar.actions.notes()
            }
            Chip {
                text: bar.model.paused ? "Resume" : "Pause"
                tips: bar.actions
                onClicked: bar.actions.pause()
            }
            Chip { text: "Restart"; tips: bar.actions; onClicked: bar.actions.restart() }
            Chip { text: "Discard"; tips: bar.actions; onClicked: bar.actions.discard() }
            Chip {
                text: "Stop"
                fill: Brand.red
                tip: bar.model.recordKeys ? "Stop and copy link (" + bar.model.recordKeys + ")" : "Stop and copy link"
                tips: bar.actions
                onClicked: bar.actions.stop()
            }
        }
    }
}
