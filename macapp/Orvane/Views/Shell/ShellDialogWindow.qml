import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Orvane.Kit
import Orvane.Theme

// One question or notice of the shell (the program's own update, the quit
// question) in a small window of its own, so it shows even with the main
// window closed: a symbol, a heading, a message, the release notes when there
// are any, a download's progress when it shows one, and the buttons asked
// for, the primary one rightmost as the desktop places the default action.
// Every text here may come from outside: all plain text.
Window {
    id: dialog
    property string symbol
    property color symbolColor: BrandTheme.accent
    property string heading
    property string message
    property string notes
    // [{title, role: "primary" | "subtle", answer}]; the primary one answers
    // Return and stands rightmost, the others keep their order to its left.
    property var buttons: []
    readonly property var buttonsInPlace: buttons.filter(b => b.role !== "primary")
                                                 .concat(buttons.filter(b => b.role === "primary"))
    // A download's share received (0 to 1) and its bytes as text.
    property bool showsProgress: false
    property real progress: 0
    property string progressText
    // What closing the window or Escape answers.
    property string dismissAnswer
    // Takes the one answer (give(answer)); the window closes with it.
    required property var reply
    property bool hasAnswered: false

    objectName: "shellDialog"
    flags: Qt.Dialog
    modality: Qt.ApplicationModal
    color: BrandTheme.background
    width: 440
    minimumWidth: width
    maximumWidth: width
    visible: false

    readonly property int margin: 22
    readonly property int symbolSide: 28
    // The texts beside the symbol wrap at this width from the start, so the
    // content's height is its laid-out one before the window is first shown.
    readonly property real textWidth: width - 2 * margin - symbolSide - 14
    // The content's height once laid out, margins included. It changes after
    // the window is mapped when a text, the notes or the progress change.
    readonly property int fittedHeight: Math.ceil(content.implicitHeight) + 2 * margin
    onFittedHeightChanged: fitHeight()
    Component.onCompleted: fitHeight()
    // One height for the window, its limits included. A window manager holds
    // a window inside the size limits it last read, so they are widened
    // before the new height is asked for and closed on it after.
    function fitHeight() {
        minimumHeight = Math.min(minimumHeight, fittedHeight)
        maximumHeight = Math.max(maximumHeight, fittedHeight)
        height = fittedHeight
        minimumHeight = fittedHeight
        maximumHeight = fittedHeight
    }

    function answer(value) {
        if (hasAnswered)
            return
        hasAnswered = true
        reply.give(value)
    }
    onClosing: answer(dismissAnswer)

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: dialog.margin
        spacing: 14
        focus: true
        Keys.onEscapePressed: dialog.answer(dialog.dismissAnswer)
        Keys.onReturnPressed: {
            for (const button of dialog.buttons)
                if (button.role === "primary")
                    return dialog.answer(button.answer)
        }

        // Positioners, not layouts: a layout inside another keeps the height
        // it first measured for a wrapped text, and the window came out too
        // short for its buttons.
        Row {
            spacing: 14
            Layout.fillWidth: true
            Image {
                source: BrandTheme.symbolSource(dialog.symbol, dialog.symbolColor)
                sourceSize: Qt.size(84, 84)
                width: dialog.symbolSide
                height: dialog.symbolSide
                Accessible.ignored: true
            }
            Column {
                spacing: 6
                width: dialog.textWidth
                Text {
                    objectName: "dialogHeading"
                    text: dialog.heading
                    textFormat: Text.PlainText
                    font: BrandTheme.font("headline")
                    color: BrandTheme.textPrimary
                    wrapMode: Text.Wrap
                    width: parent.width
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "dialogMessage"
                    visible: text.length > 0
                    text: dialog.message
                    textFormat: Text.PlainText
                    font: BrandTheme.font("footnote")
                    color: BrandTheme.secondaryText
                    wrapMode: Text.Wrap
                    width: parent.width
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Rectangle {
            visible: dialog.notes.length > 0
            color: BrandTheme.surface
            radius: 10
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(notesText.implicitHeight + 28, 180)
            clip: true
            Flickable {
                anchors.fill: parent
                anchors.margins: 14
                contentHeight: notesText.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                Text {
                    id: notesText
                    objectName: "dialogNotes"
                    // The box's width less its padding, known before it is laid out.
                    width: dialog.width - 2 * dialog.margin - 28
                    text: dialog.notes
                    textFormat: Text.PlainText
                    font: BrandTheme.font("footnote")
                    color: BrandTheme.whiteLevel(0.86)
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        ColumnLayout {
            visible: dialog.showsProgress
            spacing: 6
            Layout.fillWidth: true
            BrandProgressBar {
                objectName: "dialogProgressBar"
                progress: dialog.progress
                label: dialog.heading
                Layout.fillWidth: true
            }
            Text {
                objectName: "dialogProgressText"
                text: dialog.progressText
                textFormat: Text.PlainText
                font: BrandTheme.font("caption")
                color: BrandTheme.secondaryText
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Repeater {
                model: dialog.buttonsInPlace
                delegate: Loader {
                    required property var modelData
                    sourceComponent: modelData.role === "primary" ? primary : subtle
                    onLoaded: {
                        item.text = modelData.title
                        item.objectName = "dialogButton:" + modelData.title
                        item.clicked.connect(function() { dialog.answer(modelData.answer) })
                    }
                }
            }
        }
    }

    Component { id: primary; PrimaryActionButtonStyle { minimumHeight: 32; Accessible.name: text } }
    Component { id: subtle; SubtleActionButtonStyle { minimumHeight: 32; Accessible.name: text } }
}
