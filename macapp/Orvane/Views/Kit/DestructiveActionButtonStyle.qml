import QtQuick
import Orvane.Theme

// Actions that remove or stop something. The fill is the deeper red of
// `destructive`, on which the white label is legible.
ActionButton {
    font: BrandTheme.font("callout", Font.DemiBold)
    labelColor: "white"
    horizontalPadding: 16
    cornerRadius: 8
    fillColor: BrandTheme.destructive
    pressedFillColor: Qt.rgba(BrandTheme.destructive.r, BrandTheme.destructive.g, BrandTheme.destructive.b, 0.8)
}
