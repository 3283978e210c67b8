import QtQuick

// A small chevron pointing right or left, drawn in one colour.
Canvas {
    id: chevron
    property color ink: "white"
    property bool pointsLeft: false

    implicitWidth: 6
    implicitHeight: 10
    Accessible.ignored: true
    onInkChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        ctx.strokeStyle = ink
        ctx.lineWidth = 1.6
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.beginPath()
        if (pointsLeft) {
            ctx.moveTo(width - 1, 1)
            ctx.lineTo(1, height / 2)
            ctx.lineTo(width - 1, height - 1)
        } else {
            ctx.moveTo(1, 1)
            ctx.lineTo(width - 1, height / 2)
            ctx.lineTo(1, height - 1)
        }
        ctx.stroke()
    }
}
