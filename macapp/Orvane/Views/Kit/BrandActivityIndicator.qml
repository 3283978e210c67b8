import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// The kit's indeterminate activity indicator: an accent arc over a faint
// ring, turning once a second while it runs and is shown. `controlSize` is
// the screens' "small" (16) or "mini" (10); `sizeFactor` scales it (the
// setup rows draw a small one at 0.75), and the arc is painted at the final
// size so it stays sharp. Qt 6.4 reads no reduced-motion setting from the
// desktop, so there is none to follow here.
T.BusyIndicator {
    id: control
    property string controlSize: "small"
    property real sizeFactor: 1
    property color tint: BrandTheme.accent
    // What accessibility reads; without one the indicator is left out.
    property string label

    readonly property real diameter: Math.round((controlSize === "mini" ? 10 : 16) * sizeFactor)

    padding: 0
    implicitWidth: diameter
    implicitHeight: diameter
    running: visible
    Accessible.name: label
    Accessible.ignored: label === ""

    contentItem: Item {
        implicitWidth: control.diameter
        implicitHeight: control.diameter

        Canvas {
            id: arc
            objectName: "activityArc"
            anchors.centerIn: parent
            width: control.diameter
            height: control.diameter
            property color ink: control.tint
            onInkChanged: requestPaint()
            onWidthChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const line = Math.max(1.5, width / 8)
                const r = (width - line) / 2
                ctx.lineWidth = line
                ctx.lineCap = "round"
                ctx.strokeStyle = Qt.rgba(ink.r, ink.g, ink.b, 0.22)
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, r, 0, 2 * Math.PI)
                ctx.stroke()
                ctx.strokeStyle = ink
                ctx.beginPath()
                ctx.arc(width / 2, height / 2, r, -Math.PI / 2, Math.PI / 3)
                ctx.stroke()
            }

            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: 1000
                loops: Animation.Infinite
                running: control.running
            }
        }
    }
}
