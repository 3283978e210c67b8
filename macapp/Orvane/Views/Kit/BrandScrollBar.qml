import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// The kit's scroll bar, vertical unless told otherwise: shown whenever the
// content is larger than its view (not only while it moves), a rounded
// handle on a faint track.
T.ScrollBar {
    id: bar
    readonly property bool across: orientation === Qt.Horizontal

    objectName: across ? "horizontalScrollBar" : "scrollBar"
    orientation: Qt.Vertical
    visible: policy !== T.ScrollBar.AlwaysOff && size < 1.0
    padding: 2
    minimumSize: 0.08
    implicitWidth: across ? 40 : 10
    implicitHeight: across ? 10 : 40

    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 3
        color: bar.pressed ? BrandTheme.whiteAt(0.5) : BrandTheme.whiteAt(0.3)
    }
    background: Rectangle {
        radius: 5
        color: BrandTheme.whiteAt(0.05)
    }
}
