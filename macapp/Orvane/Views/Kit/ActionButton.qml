import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// The shape the three button styles share: the label centred in a frame of
// at least `minimumHeight`, padded on both sides, on a filled rounded
// rectangle that changes at once while pressed.
T.Button {
    id: control

    property real minimumHeight: 32
    property real cornerRadius: 10
    property color labelColor: "white"
    property color fillColor: "white"
    property color pressedFillColor: "white"
    property bool dimsWhenDisabled: true

    horizontalPadding: 18
    topPadding: 0
    bottomPadding: 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: Math.max(minimumHeight, implicitContentHeight)
    opacity: dimsWhenDisabled ? KitRules.dimmedOpacity(enabled) : 1
    hoverEnabled: false

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.labelColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: control.cornerRadius
        color: control.down ? control.pressedFillColor : control.fillColor
    }
}
