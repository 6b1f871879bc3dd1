import QtQuick
import TamselApp

// The brand's eye, square and fitted into the space it is given.
EyeDrawing {
    Accessible.role: Accessible.Graphic
    Accessible.name: "Tamsel eye"
    implicitWidth: 192
    implicitHeight: 192
}
