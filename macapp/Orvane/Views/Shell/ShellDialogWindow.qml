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
    height: content.implicitHeight + 44
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    visible: false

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
        anchors.margins: 22
        spacing: 14
        focus: true
        Keys.onEscapePressed: dialog.answer(dialog.dismissAnswer)
        Keys.onReturnPressed: {
            for (const button of dialog.buttons)
                if (button.role === "primary")
                    return dialog.answer(button.answer)
        }

        RowLayout {
            spacing: 14
            Layout.fillWidth: true
            Image {
                source: BrandTheme.symbolSource(dialog.symbol, dialog.symbolColor)
                sourceSize: Qt.size(84, 84)
                Layout.preferredWidth: 28
                Layout.preferredHeight: 28
                Layout.alignment: Qt.AlignTop
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 6
                Layout.fillWidth: true
                Text {
                    objectName: "dialogHeading"
                    text: dialog.heading
                    textFormat: Text.PlainText
                    font: BrandTheme.font("headline")
                    color: BrandTheme.textPrimary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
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
                    Layout.fillWidth: true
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
                    width: parent.width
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
