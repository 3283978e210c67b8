import QtQuick
import QtQuick.Controls.Basic

// The scrolling body of a screen. Its scroll bar shows whenever the content
// is taller than the view, at the trailing edge, and the content makes room
// for it. With `scrollsSideways` the content keeps its own width (a text that
// must not wrap) and a second bar along the bottom shows when it is wider
// than the view.
ScrollView {
    id: scroll
    default property alias content: column.data
    property bool scrollsSideways: false
    readonly property real scrollBarGutter: bar.visible ? bar.width + 4 : 0
    readonly property real bottomScrollBarGutter: sideways.visible ? sideways.height + 4 : 0

    objectName: "scrollContainer"
    rightPadding: scrollBarGutter
    bottomPadding: bottomScrollBarGutter
    // Sideways, the content's own width alone: the view's width depends on
    // the bars, which depend on the content's size.
    contentWidth: scrollsSideways ? column.implicitWidth : availableWidth
    ScrollBar.horizontal: BrandScrollBar {
        id: sideways
        parent: scroll
        orientation: Qt.Horizontal
        policy: scroll.scrollsSideways ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        x: scroll.leftPadding
        y: scroll.height - height
        width: scroll.availableWidth
    }
    ScrollBar.vertical: BrandScrollBar {
        id: bar
        parent: scroll
        x: scroll.width - width
        y: scroll.topPadding
        height: scroll.availableHeight
    }

    Column {
        id: column
        width: scroll.scrollsSideways ? Math.max(implicitWidth, scroll.availableWidth) : scroll.availableWidth
    }
}
