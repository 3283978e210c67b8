import QtQuick
import QtQuick.Controls.Basic

// The scrolling body of a screen, with scroll indicators.
ScrollView {
    id: scroll
    default property alias content: column.data

    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    Column {
        id: column
        width: scroll.availableWidth
    }
}
