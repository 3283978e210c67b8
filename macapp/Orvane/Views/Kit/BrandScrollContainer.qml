import QtQuick
import QtQuick.Controls.Basic

// The scrolling body of a screen. Its scroll bar shows whenever the content
// is taller than the view, at the trailing edge, and the content makes room
// for it.
ScrollView {
    id: scroll
    default property alias content: column.data
    readonly property real scrollBarGutter: bar.visible ? bar.width + 4 : 0

    objectName: "scrollContainer"
    rightPadding: scrollBarGutter
    contentWidth: availableWidth
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    ScrollBar.vertical: BrandScrollBar {
        id: bar
        parent: scroll
        x: scroll.width - width
        y: scroll.topPadding
        height: scroll.availableHeight
    }

    Column {
        id: column
        width: scroll.availableWidth
    }
}
