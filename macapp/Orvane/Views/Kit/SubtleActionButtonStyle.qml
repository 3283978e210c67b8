import QtQuick
import Orvane.Theme

// Secondary actions.
ActionButton {
    font: BrandTheme.font("callout", Font.Medium)
    labelColor: BrandTheme.whiteLevel(0.9)
    horizontalPadding: 18
    cornerRadius: 10
    fillColor: BrandTheme.whiteAt(0.09)
    pressedFillColor: BrandTheme.whiteAt(0.16)
}
