import QtQuick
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
    // Positioners, not layouts: a wrapping text's height follows the width it
    // is given, and the card's height follows its texts, so the card grows
    // with its message at whatever width it is offered.
    implicitWidth: 28 + Math.max(20 + Math.max(title.implicitWidth, message.implicitWidth),
                                 card.parts.actionsRow ? actions.implicitWidth : 0,
                                 card.parts.details ? disclosure.implicitWidth : 0)
    implicitHeight: content.height + 28

    Column {
        id: content
        x: 14
        y: 14
        width: card.width - 28
        spacing: 10

        Item {
            width: parent.width
            height: Math.max(symbol.y + symbol.height, texts.height)

            BrandSymbol {
                id: symbol
                objectName: "errorSymbol"
                name: "exclamationmark.circle.fill"
                tint: BrandTheme.error
                textStyle: "callout"
                y: 1
            }
            Column {
                id: texts
                x: symbol.width + 8
                width: parent.width - x
                spacing: 4

                Text {
                    id: title
                    objectName: "errorTitle"
                    width: parent.width
                    text: card.error && card.error.title !== undefined ? card.error.title : ""
                    textFormat: Text.PlainText
                    font: BrandTheme.font("callout", Font.DemiBold)
                    color: BrandTheme.textPrimary
                    wrapMode: Text.Wrap
                }
                Text {
                    id: message
                    objectName: "errorMessage"
                    width: parent.width
                    text: card.error && card.error.message !== undefined ? card.error.message : ""
                    textFormat: Text.PlainText
                    font: BrandTheme.font("footnote")
                    color: BrandTheme.whiteLevel(0.86)
                    wrapMode: Text.Wrap
                }
            }
        }

        Row {
            id: actions
            visible: card.parts.actionsRow
            spacing: 12

            SubtleActionButtonStyle {
                objectName: "primaryButton"
                visible: card.parts.primaryButton
                text: card.parts.primaryButton ? card.error.primaryActionTitle : ""
                minimumHeight: 32
                anchors.verticalCenter: parent.verticalCenter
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
                anchors.verticalCenter: parent.verticalCenter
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

        Column {
            id: detailsPart
            visible: card.parts.details
            width: parent.width
            spacing: 0

            BrandDisclosure {
                id: disclosure
                objectName: "detailsDisclosure"
                text: "Details"
                expanded: card.showDetails
                textStyle: "caption"
                onToggled: card.showDetails = checked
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
                width: parent.width
                topPadding: 6
            }
        }
    }
}
