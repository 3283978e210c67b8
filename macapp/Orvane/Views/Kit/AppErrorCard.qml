import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Orvane.Theme

// A failure shown inside a screen: symbol, title and message, the actions the
// caller gives and, when the error has them, collapsible details. Every text
// comes from outside and is shown as plain text.
Rectangle {
    id: card

    // {title, message, details, primaryActionTitle}; the last two may be absent.
    property var error: ({})
    property var primaryAction: null
    property var secondaryActionTitle: null
    property var secondaryAction: null
    property bool showDetails: false

    readonly property var parts: KitRules.errorCardParts(
        error ? error.primaryActionTitle : undefined, typeof primaryAction === "function",
        secondaryActionTitle, typeof secondaryAction === "function",
        error ? error.details : undefined)

    color: BrandTheme.errorSurface
    radius: 10
    implicitWidth: content.implicitWidth + 28
    implicitHeight: content.implicitHeight + 28

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10

        RowLayout {
            spacing: 8
            Layout.fillWidth: true

            Image {
                objectName: "errorSymbol"
                source: BrandTheme.symbolSource("exclamationmark.circle.fill", BrandTheme.error)
                sourceSize: Qt.size(36, 36)
                Layout.preferredWidth: 12
                Layout.preferredHeight: 12
                Layout.topMargin: 1
                Layout.alignment: Qt.AlignTop
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop

                Text {
                    objectName: "errorTitle"
                    text: card.error && card.error.title !== undefined ? card.error.title : ""
                    textFormat: Text.PlainText
                    font: BrandTheme.font("callout", Font.DemiBold)
                    color: BrandTheme.textPrimary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Text {
                    objectName: "errorMessage"
                    text: card.error && card.error.message !== undefined ? card.error.message : ""
                    textFormat: Text.PlainText
                    font: BrandTheme.font("footnote")
                    color: BrandTheme.whiteLevel(0.86)
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }

        RowLayout {
            visible: card.parts.actionsRow
            spacing: 12

            SubtleActionButtonStyle {
                objectName: "primaryButton"
                visible: card.parts.primaryButton
                text: card.parts.primaryButton ? card.error.primaryActionTitle : ""
                minimumHeight: 32
                onClicked: card.primaryAction()
            }
            T.AbstractButton {
                id: secondary
                objectName: "secondaryButton"
                visible: card.parts.secondaryButton
                text: card.parts.secondaryButton ? card.secondaryActionTitle : ""
                padding: 0
                hoverEnabled: false
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                Accessible.role: Accessible.Link
                Accessible.name: text
                contentItem: Text {
                    text: secondary.text
                    textFormat: Text.PlainText
                    font: BrandTheme.font("footnote", Font.Medium)
                    color: BrandTheme.accent
                }
                onClicked: card.secondaryAction()
            }
        }

        ColumnLayout {
            visible: card.parts.details
            spacing: 0
            Layout.fillWidth: true

            T.AbstractButton {
                id: disclosure
                objectName: "detailsDisclosure"
                checkable: true
                checked: card.showDetails
                onToggled: card.showDetails = checked
                padding: 0
                hoverEnabled: false
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                text: "Details"
                Accessible.role: Accessible.Button
                Accessible.name: text
                contentItem: Row {
                    spacing: 4
                    Canvas {
                        id: triangle
                        width: 8
                        height: 10
                        anchors.verticalCenter: parent.verticalCenter
                        rotation: card.showDetails ? 90 : 0
                        property color ink: BrandTheme.secondaryText
                        onInkChanged: requestPaint()
                        onPaint: {
                            const ctx = getContext("2d")
                            ctx.reset()
                            ctx.fillStyle = ink
                            ctx.beginPath()
                            ctx.moveTo(1, 1)
                            ctx.lineTo(7, 5)
                            ctx.lineTo(1, 9)
                            ctx.closePath()
                            ctx.fill()
                        }
                    }
                    Text {
                        objectName: "detailsLabel"
                        text: disclosure.text
                        textFormat: Text.PlainText
                        font: BrandTheme.font("caption", Font.Medium)
                        color: BrandTheme.secondaryText
                    }
                }
            }
            TextEdit {
                objectName: "detailsText"
                visible: card.showDetails
                text: card.parts.details ? card.error.details : ""
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                font: BrandTheme.font("captionMonospaced")
                color: BrandTheme.secondaryText
                selectionColor: BrandTheme.accentTint
                wrapMode: TextEdit.Wrap
                Layout.fillWidth: true
                Layout.topMargin: 6
            }
        }
    }
}
