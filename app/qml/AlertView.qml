import QtQuick
import TamselApp

// An alert or a question in the house look: the title, the sentence on as few lines as fit in
// 560 points, and the buttons at the right, the first (the default, Return) filled and rightmost,
// a last "Cancel" (Escape) outlined beside it. Sized to its content.
Rectangle {
    id: alert

    property string heading
    property string message
    property var buttons: ["OK"]
    signal chosen(int index)

    readonly property int margin: 28
    // Worked out from the texts, so that the size is right before anything is laid out.
    readonly property real buttonsWidth: {
        let width = 0
        for (let i = 0; i < buttons.length; ++i)
            width += Math.max(120, Math.ceil(buttonFont.advanceWidth(buttons[i])) + 40) + (i > 0 ? row.spacing : 0)
        return width
    }
    readonly property real textWidth: Math.min(560, Math.max(measure.implicitWidth, title.implicitWidth,
                                                             buttonsWidth))

    implicitWidth: textWidth + 2 * margin
    // Summed from the texts (a positioner lays out only later, before the first frame).
    implicitHeight: 2 * margin + title.implicitHeight + sentence.implicitHeight + 2 * column.spacing + 8 + 44
    color: Brand.cream
    focus: true

    Keys.onReturnPressed: alert.chosen(0)
    Keys.onEnterPressed: alert.chosen(0)
    Keys.onEscapePressed: alert.chosen(alert.buttons.length - 1)

    Accessible.role: Accessible.AlertMessage
    Accessible.name: heading
    Accessible.description: message

    FontMetrics {
        id: buttonFont
        font: Brand.font("HankenGrotesk-Regular_SemiBold", 16)
    }
    Text {
        id: measure
        visible: false
        text: alert.message
        font: sentence.font
    }

    Column {
        id: column
        x: alert.margin
        y: alert.margin
        width: alert.textWidth
        spacing: 12

        Text {
            id: title
            objectName: "heading"
            text: alert.heading.toUpperCase()
            font: Brand.font("Anton-Regular", 26)
            color: Brand.ink
        }
        Text {
            id: sentence
            objectName: "message"
            width: parent.width
            text: alert.message
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            font: Brand.font("HankenGrotesk-Regular", 15)
            color: Brand.soft
            lineHeight: 1.2
        }
        Row {
            id: row
            anchors.right: parent.right
            topPadding: 8
            spacing: 10
            layoutDirection: Qt.RightToLeft

            Repeater {
                model: alert.buttons
                DudoButton {
                    required property string modelData
                    required property int index
                    text: modelData
                    filled: index === 0
                    width: Math.max(120, implicitWidth)
                    onClicked: alert.chosen(index)
                }
            }
        }
    }
}
