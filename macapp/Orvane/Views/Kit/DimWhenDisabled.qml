import QtQuick
import Orvane.Theme

// Draws its one child at opacity 0.45 while it, or a container around it,
// is disabled.
Item {
    id: dim
    default property Item content

    implicitWidth: content ? content.implicitWidth : 0
    implicitHeight: content ? content.implicitHeight : 0
    opacity: KitRules.dimmedOpacity(enabled)
    onContentChanged: {
        if (content) {
            content.parent = dim
            content.anchors.fill = dim
        }
    }
}
