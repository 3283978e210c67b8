import QtQuick
import QtQuick.Controls
import Orvane.Theme

// The line between groups of a menu's items.
MenuSeparator {
    topPadding: 4
    bottomPadding: 4
    leftPadding: 12
    rightPadding: 12
    contentItem: Rectangle {
        implicitWidth: 1
        implicitHeight: 1
        color: BrandTheme.whiteAt(0.1)
    }
}
