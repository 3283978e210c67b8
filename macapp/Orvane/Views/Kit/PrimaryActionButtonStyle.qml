import QtQuick
import Orvane.Theme

// A screen's main action; it has no disabled look of its own.
ActionButton {
    font: BrandTheme.font("headline")
    labelColor: BrandTheme.accentInk
    horizontalPadding: 20
    cornerRadius: 10
    fillColor: BrandTheme.accent
    pressedFillColor: BrandTheme.accentPressed
    dimsWhenDisabled: false
}
