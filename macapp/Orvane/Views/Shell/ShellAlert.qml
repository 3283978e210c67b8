import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Kit
import Orvane.Theme

// A window-modal alert, open exactly while `presented` is true. Choosing a
// button runs its action and closes the alert; Escape closes it as its
// cancel button would. Closing reports `dismissed`, where the caller writes
// false into its flag.
Dialog {
    id: alert
    property bool presented: false
    property string message
    // [{title, role: "destructive" | "cancel" | "", action}], in order.
    property var buttons: []
    // As the desktop orders them: the cancel button at the left, the
    // default action rightmost, whichever order they were declared in.
    readonly property var buttonsInPlace: buttons.filter(b => b.role === "cancel")
                                                 .concat(buttons.filter(b => b.role !== "cancel"))
    signal dismissed()

    anchors.centerIn: parent
    width: Math.min(360, parent ? parent.width - 40 : 360)
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 20

    onPresentedChanged: presented ? open() : close()
    Component.onCompleted: if (presented) open()
    onClosed: dismissed()
    T.Overlay.modal: BrandModalBackdrop {}

    background: Rectangle {
        color: BrandTheme.background
        border.color: BrandTheme.whiteAt(0.14)
        radius: 12
    }
    header: Item {}
    contentItem: ColumnLayout {
        spacing: 10
        Accessible.role: Accessible.AlertMessage
        Accessible.name: alert.title
        Text {
            objectName: "alertTitle"
            text: alert.title
            textFormat: Text.PlainText
            font: BrandTheme.font("headline")
            color: BrandTheme.textPrimary
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Text {
            objectName: "alertMessage"
            text: alert.message
            textFormat: Text.PlainText
            font: BrandTheme.font("footnote")
            color: BrandTheme.secondaryText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 10
            Layout.topMargin: 6
            Item { Layout.fillWidth: true }
            Repeater {
                model: alert.buttonsInPlace
                delegate: Loader {
                    required property var modelData
                    sourceComponent: modelData.role === "destructive" ? destructive
                                   : modelData.role === "cancel" ? subtle : primary
                    onLoaded: {
                        item.text = modelData.title
                        item.objectName = "alertButton:" + modelData.title
                        item.clicked.connect(function() {
                            if (modelData.action)
                                modelData.action()
                            alert.close()
                        })
                    }
                }
            }
        }
    }
    footer: Item {}

    Component { id: primary; PrimaryActionButtonStyle { minimumHeight: 32; Accessible.name: text } }
    Component { id: subtle; SubtleActionButtonStyle { minimumHeight: 32; Accessible.name: text } }
    Component { id: destructive; DestructiveActionButtonStyle { minimumHeight: 32; Accessible.name: text } }
}
