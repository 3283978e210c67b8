import QtQuick
import Orvane.Theme

// A hairline across the row, inset from the leading edge.
Item {
    id: divider
    property real leadingInset: 0

    implicitHeight: 1
    Accessible.ignored: true

    Rectangle {
        x: divider.leadingInset
        width: Math.max(0, divider.width - divider.leadingInset)
        height: 1
        color: BrandTheme.whiteAt(0.07)
    }
}
