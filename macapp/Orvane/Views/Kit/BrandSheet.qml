import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Orvane.Theme

// A window-modal sheet: centred near the top of its window on the
// background colour with the cards' rounded corners, over a dimmed window.
// It is never taller than the window; content that could be taller scrolls
// inside it.
Dialog {
    id: sheet

    y: 12
    x: parent ? Math.round((parent.width - width) / 2) : 0
    modal: true
    closePolicy: Popup.CloseOnEscape
    // The window's height less the margin above and below.
    readonly property real availableSheetHeight: parent ? parent.height - 24 : 600
    height: Math.min(implicitHeight, availableSheetHeight)

    background: Rectangle {
        objectName: "sheetBackground"
        color: BrandTheme.background
        border.color: BrandTheme.whiteAt(0.14)
        radius: 10
    }
    T.Overlay.modal: BrandModalBackdrop {}
    header: Item {}
    footer: Item {}
}
