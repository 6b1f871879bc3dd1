import QtQuick
import TamselApp

// The main window's content, drawn from the window model; it calls only the controller.
// A plain view for now: which screen it is, the account and the one main command of each phase.
Rectangle {
    id: home

    required property WindowModel model
    required property var app

    width: 760
    height: 500
    color: Brand.cream

    Column {
        anchors.centerIn: parent
        spacing: 18

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "TAMSEL"
            color: Brand.ink
            font: Brand.font("Anton-Regular", 54)
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            objectName: "phase"
            anchors.horizontalCenter: parent.horizontalCenter
            text: home.model.phase === "recording"
                  ? (home.model.paused ? "Paused" : "Recording") + " · "
                    + Math.floor(home.model.elapsed / 60) + ":" + String(home.model.elapsed % 60).padStart(2, "0")
                  : home.model.phase === "signedOut" ? "Sign in to record"
                  : home.model.phase === "needsPermission"
                    ? "Tamsel can't capture this session's screen yet. Log in to an X11 session, then reopen Tamsel."
                    : "Ready to record"
            color: Brand.ink
            font: Brand.font("HankenGrotesk-Regular_Medium", 18)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        DudoButton {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: home.model.phase === "ready"
            enabled: !home.model.starting && home.model.displays.length > 0
            text: "Record screen"
            onClicked: home.app.recordScreen()
        }
        DudoButton {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: home.model.phase === "recording"
            text: "Stop and copy link"
            onClicked: home.app.stop()
        }
        Text {
            objectName: "note"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: text.length > 0
            text: home.model.note
            color: Brand.soft
            font: Brand.font("HankenGrotesk-Regular", 15)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Text {
        objectName: "account"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 20
        text: home.model.account
        color: Brand.soft
        font: Brand.font("HankenGrotesk-Regular", 13)
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
