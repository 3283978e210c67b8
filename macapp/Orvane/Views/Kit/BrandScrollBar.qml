import QtQuick
import QtQuick.Templates as T
import Orvane.Theme

// The kit's vertical scroll bar: shown whenever the content is taller than
// its view (not only while it moves), a rounded handle on a faint track.
T.ScrollBar {
    id: bar
    objectName: "scrollBar"

    orientation: Qt.Vertical
    policy: T.ScrollBar.AsNeeded
    visible: size < 1.0
    padding: 2
    minimumSize: 0.08
    implicitWidth: 10
    implicitHeight: 40

    contentItem: Rectangle {
        implicitWidth: 6
        radius: 3
        color: bar.pressed ? BrandTheme.whiteAt(0.5) : BrandTheme.whiteAt(0.3)
    }
    background: Rectangle {
        radius: 5
        color: BrandTheme.whiteAt(0.05)
    }
}
