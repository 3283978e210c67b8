import QtQuick
import Orvane.Kit
import Orvane.Theme

// A button in the small control size of the settings window.
SubtleActionButtonStyle {
    minimumHeight: 24
    horizontalPadding: 10
    cornerRadius: 6
    font: BrandTheme.font("footnote", Font.Medium)
    Accessible.name: text
}
