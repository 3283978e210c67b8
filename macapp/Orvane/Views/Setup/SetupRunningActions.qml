import QtQuick
import QtQuick.Layouts
import Orvane.Kit
import Orvane.Theme

// The action row's part while setup runs: the cancel button and the note
// that the computer stays awake. A file of its own, so a start, which shows
// the primary button instead, compiles none of it.
RowLayout {
    id: actions
    // The screen's SetupScreenModel.
    property var setupModel

    spacing: 12

    SubtleActionButtonStyle {
        objectName: "setupCancelButton"
        text: actions.setupModel.cancelTitle
        enabled: actions.setupModel.cancelEnabled
        minimumHeight: 44
        onClicked: actions.setupModel.cancelSetup()
    }
    Text {
        objectName: "setupStaysAwake"
        text: DesktopTexts.setupStaysAwake
        textFormat: Text.PlainText
        font: BrandTheme.font("caption")
        color: BrandTheme.mutedText
        horizontalAlignment: Text.AlignRight
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
