import QtQuick
import Orvane.Theme

// Actions that remove or stop something.
ActionButton {
    font: BrandTheme.font("callout", Font.DemiBold)
    labelColor: "white"
    horizontalPadding: 16
    cornerRadius: 8
    fillColor: BrandTheme.error
    pressedFillColor: Qt.rgba(BrandTheme.error.r, BrandTheme.error.g, BrandTheme.error.b, 0.8)
}
