import QtQuick
import TamselApp

// The main window's content: the brand panel on the left, and on the right the screen of the
// window model's phase (sign in, permission, new recording, recording). It shows the model and
// forwards every command to the controller; it keeps no state of its own.
Rectangle {
    id: home

    required property WindowModel model
    required property var app

    readonly property string phase: model.phase
    readonly property bool showsUploads: model.uploading >= 1 || model.waiting >= 1 || model.note.length > 0
                                         || model.damaged.length > 0
    readonly property string progress: {
        const parts = []
        if (model.uploading >= 1)
            parts.push("Uploading " + model.uploading + "\u2026")
        if (model.uploading >= 1 && model.transfer.length > 0)
            parts.push(model.transfer)
        if (model.note.length > 0)
            parts.push(model.note)
        return parts.join(" \u00b7 ")
    }

    function call(name, ...args) {
        if (home.app)
            home.app[name](...args)
    }

    width: 760
    height: 500
    color: Brand.ink
    focus: true
    // The sign-in screen's button is the window's default action.
    Keys.onReturnPressed: if (phase === "signedOut") call("connect")
    Keys.onEnterPressed: if (phase === "signedOut") call("connect")

    component Title: Text {
        width: parent ? parent.width : implicitWidth
        wrapMode: Text.Wrap
        font: Brand.font("Anton-Regular", 38)
        color: Brand.ink
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    component Words: Text {
        property real size: 15
        width: parent ? parent.width : implicitWidth
        wrapMode: Text.Wrap
        font: Brand.font("HankenGrotesk-Regular", size)
        color: Brand.soft
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component Gap: Item {
        property real size
        width: 1
        height: size
    }
    component Rule: Rectangle {
        width: parent ? parent.width : 0
        height: 1
        color: Brand.rule
    }

    // ---- Brand panel ----
    Rectangle {
        id: brandPanel
        objectName: "brandPanel"
        width: 300
        height: 500
        color: Brand.ink

        Column {
            anchors.centerIn: parent
            width: parent.width

            EyeView {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 188
                height: 188
                moving: home.model.visible
            }
            Gap { size: 30 }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "TAMSEL"
                font.family: Brand.font("Anton-Regular", 52).family
                font.pixelSize: 52
                font.letterSpacing: 1
                color: Brand.cream
                Accessible.role: Accessible.Heading
                Accessible.name: "Tamsel"
            }
            Gap { size: 2 }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                text: "Screen recording for\nhumans and AI agents"
                font: Brand.font("HankenGrotesk-Regular", 16)
                color: Brand.muted
                Accessible.role: Accessible.StaticText
                Accessible.name: "Screen recording for humans and AI agents"
            }
            Rectangle {
                width: parent.width
                height: 6
                color: Brand.red
            }
        }
    }

    // ---- Screen column ----
    Rectangle {
        x: 300
        width: 460
        height: 500
        color: Brand.cream

        Item {
            id: column
            anchors.fill: parent
            anchors.leftMargin: 44
            anchors.rightMargin: 44
            anchors.topMargin: 36
            anchors.bottomMargin: 28

            Loader {
                id: screen
                anchors.fill: parent
                sourceComponent: home.phase === "signedOut" ? signedOutScreen
                               : home.phase === "needsPermission" ? permissionScreen
                               : home.phase === "recording" ? recordingScreen
                               : readyScreen
            }
        }
    }

    // ---- Footer (permission and new-recording screens) ----
    component Footer: Column {
        width: parent ? parent.width : 0
        spacing: 10

        Rectangle {
            width: parent.width
            height: 1.5
            color: Brand.ink
        }
        Item {
            width: parent.width
            height: Math.max(accountLine.implicitHeight, library.implicitHeight)

            Words {
                id: accountLine
                objectName: "accountLine"
                anchors.left: parent.left
                anchors.right: library.left
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                width: undefined
                size: 13
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                text: home.model.account
            }
            DudoLink {
                id: library
                anchors.right: signOut.left
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                text: "My library"
                onClicked: home.call("openLibrary")
            }
            DudoLink {
                id: signOut
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Sign out"
                onClicked: home.call("signOut")
            }
        }
    }

    // ---- Sign-in screen ----
    Component {
        id: signedOutScreen
        Item {
            objectName: "signedOutScreen"
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width

                Title { text: "SIGN IN" ; Accessible.name: "Sign in" }
                Gap { size: 2 }
                Words { text: "Use the same account as on the website."; size: 15 }
                Gap { size: 24 }
                DudoButton {
                    width: parent.width
                    text: "Sign in to Tamsel"
                    onClicked: home.call("connect")
                }
                Gap { size: 14 }
                Words {
                    size: 13
                    text: "Google, passkey, password or email link, on the usual sign-in page. Accounts in the European Union: switch there."
                }
            }
        }
    }

    // ---- Permission screen ----
    Component {
        id: permissionScreen
        Item {
            objectName: "permissionScreen"
            Column {
                anchors.top: parent.top
                anchors.bottom: footer.top
                width: parent.width

                Item {
                    width: 1
                    height: Math.max(0, (parent.height - permissionBody.height) / 2)
                }
                Column {
                    id: permissionBody
                    width: parent.width

                    Title { text: "ONE PERMISSION FIRST"; Accessible.name: "One permission first" }
                    Gap { size: 8 }
                    Words {
                        size: 15
                        text: "Tamsel can't capture this session's screen yet. Log in to an X11 session, then reopen Tamsel."
                    }
                    Gap { size: 24 }
                    DudoButton {
                        width: parent.width
                        filled: false
                        text: "Reopen Tamsel"
                        onClicked: home.call("relaunch")
                    }
                }
            }
            Footer {
                id: footer
                anchors.bottom: parent.bottom
            }
        }
    }

    // ---- New-recording screen ----
    Component {
        id: readyScreen
        Item {
            objectName: "readyScreen"
            Column {
                id: top
                width: parent.width

                Title { text: "NEW RECORDING"; Accessible.name: "New recording" }
                Gap { size: 14 }
                Column {
                    width: parent.width
                    spacing: 8
                    enabled: !home.model.starting

                    DudoButton {
                        width: parent.width
                        dot: true
                        text: home.model.starting ? "Starting\u2026" : "Record screen"
                        onClicked: home.call("recordScreen")
                    }
                    DudoButton {
                        width: parent.width
                        filled: false
                        enabled: home.model.windows.length > 0
                        text: "Record a window  \u25be"
                        onClicked: home.call("popUpList", "windowList")
                    }
                }
                Gap { size: 10 }
                Column {
                    width: parent.width

                    DudoSwitch {
                        width: parent.width
                        title: "Camera bubble"
                        on: home.model.camera
                        onToggle: home.call("toggleCamera")
                    }
                    Rule {}
                    DudoSwitch {
                        width: parent.width
                        title: "Microphone"
                        on: home.model.microphone
                        onToggle: home.call("setMicrophone", !home.model.microphone)
                    }
                    Rule {}
                    DudoSwitch {
                        width: parent.width
                        title: "Computer sound"
                        on: home.model.systemAudio
                        onToggle: home.call("setSystemAudio", !home.model.systemAudio)
                    }
                }
                Gap { size: 8; visible: home.model.camera }
                Row {
                    visible: home.model.camera
                    spacing: 14
                    DudoLink {
                        text: "Size: " + home.model.circleSize + " \u25be"
                        onClicked: home.call("popUpList", "circleSizeList")
                    }
                    DudoLink {
                        text: "Shape: " + home.model.shape + " \u25be"
                        onClicked: home.call("popUpList", "shapeList")
                    }
                    DudoLink {
                        text: "Background: " + home.model.background + " \u25be"
                        onClicked: home.call("popUpList", "backgroundList")
                    }
                }
                Gap { size: 8 }
                Row {
                    spacing: 14
                    DudoLink {
                        text: "Camera and mic \u25be"
                        onClicked: home.call("popUpList", "deviceList")
                    }
                    DudoLink {
                        text: "Speaker notes"
                        onClicked: home.call("toggleSpeakerNotes")
                    }
                }
                Gap { size: 8; visible: !home.showsUploads }
                Words {
                    objectName: "hint"
                    visible: !home.showsUploads
                    size: 12
                    text: home.model.camera ? "Drag the bubble to move it; double-click to resize. Screen recordings only."
                                            : home.model.shortcutHint
                }
            }
            // The uploads block lies in the column: at the bottom, 10 above the footer, and at
            // least 8 below the links. Its two texts take up to two lines each while there is
            // room for them (the failure before the progress, which repeats the tray's); with
            // less they are cut short with an ellipsis, never drawn over the links.
            FontMetrics {
                id: uploadsLine
                font: Brand.font("HankenGrotesk-Regular_SemiBold", 13)
            }
            Column {
                id: uploads
                objectName: "uploads"
                visible: home.showsUploads
                y: footer.y - 10 - height
                width: parent.width
                spacing: lines.tight ? 0 : 4

                QtObject {
                    id: lines
                    readonly property bool both: progressLine.visible && waitingLine.visible
                    readonly property real fixed: (retryRow.visible ? retryRow.height + 4 : 0) + (both ? 4 : 0)
                                                  + (damagedLine.visible ? 4 : 0)
                    readonly property real room: footer.y - 10 - (top.y + top.height + 8) - fixed
                    readonly property int all: Math.max(1, Math.floor(room / Math.ceil(uploadsLine.height)))
                    // Damaged recordings take up to three lines, after a line for each other text.
                    readonly property int damaged: damagedLine.visible
                        ? Math.max(1, Math.min(3, all - (progressLine.visible ? 1 : 0) - (waitingLine.visible ? 1 : 0)))
                        : 0
                    readonly property int fit: Math.max(1, all - damaged)
                    readonly property bool tight: both && fit < 2
                    readonly property int waiting: both ? (fit >= 3 ? 2 : 1) : Math.min(2, fit)
                    readonly property int progress: both ? (fit >= 4 ? 2 : 1) : Math.min(2, fit)
                }

                Text {
                    id: progressLine
                    objectName: "progress"
                    visible: home.progress.length > 0
                    width: parent.width
                    wrapMode: Text.Wrap
                    maximumLineCount: lines.progress
                    elide: Text.ElideRight
                    text: home.progress
                    font: Brand.font("HankenGrotesk-Regular_SemiBold", 13)
                    color: Brand.ink
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Words {
                    id: waitingLine
                    objectName: "waitingLine"
                    visible: home.model.waiting >= 1
                    size: 13
                    maximumLineCount: lines.waiting
                    elide: Text.ElideRight
                    text: "Waiting to upload: " + home.model.waiting + ". " + home.model.failure
                }
                Words {
                    id: damagedLine
                    objectName: "damagedLine"
                    visible: home.model.damaged.length > 0
                    size: 13
                    maximumLineCount: lines.damaged
                    elide: Text.ElideRight
                    text: home.model.damaged
                }
                Row {
                    id: retryRow
                    visible: home.model.waiting >= 1 || home.model.damaged.length > 0
                    spacing: 14
                    DudoLink {
                        visible: home.model.waiting >= 1
                        text: "Try again now"
                        onClicked: home.call("tryAgainNow")
                    }
                    DudoLink {
                        text: "Show files"
                        onClicked: home.call("showRecordings")
                    }
                }
            }
            Footer {
                id: footer
                anchors.bottom: parent.bottom
            }
        }
    }

    // ---- Recording screen ----
    Component {
        id: recordingScreen
        Item {
            objectName: "recordingScreen"
            Column {
                anchors.verticalCenter: parent.verticalCenter
                anchors.verticalCenterOffset: -discard.height / 2
                width: parent.width

                Row {
                    spacing: 10
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 14
                        height: 14
                        radius: 7
                        color: home.model.paused ? Brand.soft : Brand.red
                    }
                    Title {
                        width: undefined
                        text: home.model.paused ? "PAUSED" : "RECORDING"
                        Accessible.name: home.model.paused ? "Paused" : "Recording"
                    }
                }
                Text {
                    objectName: "elapsed"
                    readonly property int seconds: home.model.elapsed
                    text: Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0")
                    font: Brand.font("Anton-Regular", 86)
                    color: Brand.ink
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Gap { size: 12 }
                DudoButton {
                    width: parent.width
                    text: "Stop and copy link"
                    onClicked: home.call("stop")
                }
                Gap { size: 10 }
                DudoButton {
                    width: parent.width
                    filled: false
                    text: home.model.paused ? "Resume" : "Pause"
                    onClicked: home.call("togglePause")
                }
            }
            DudoLink {
                id: discard
                anchors.bottom: parent.bottom
                text: "Discard this recording\u2026"
                onClicked: home.call("discard")
            }
        }
    }
}
