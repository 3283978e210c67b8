/*
 * Turns the properties of two controllers into values QML can bind to. Each getter reads the
 * controllers afresh and leaves the decisions to ShellRules; only the revision counter is kept
 * here. A NOTIFY signal from either controller reaches bump(), which emits the single changed()
 * signal shared by the properties that can change, so QML reads them all again. The guarded
 * pointers let the getters fall back to defaults once a controller is gone.
 */
#include "Views/Shell/ShellModel.h"

#include "SelfUpdate/UpdateController.h"

#include <QMetaProperty>
#include <QUrl>

namespace {

// Accepts a kind as text or as a number: 0 is "info", 1 "warning", 2 "error". Text passes through
// unchecked, while 3, -1 or a value that is no number gives "info".
QString kindName(const QVariant &kind)
{
    static const QString names[] = {QStringLiteral("info"), QStringLiteral("warning"), QStringLiteral("error")};
    if (kind.metaType() == QMetaType::fromType<QString>())
        return kind.toString();
    bool ok = false;
    const int index = kind.toInt(&ok);
    return ok && index >= 0 && index < 3 ? names[index] : names[0];
}

} // namespace

std::optional<QString> ShellModel::optionalText(const QVariant &value)
{
    // A variant that holds an empty std::optional is itself valid and not null, so it passes this
    // test; the two optional types are therefore unwrapped by hand below. An empty string counts
    // as present.
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<std::optional<QString>>())
        return value.value<std::optional<QString>>();
    if (type == QMetaType::fromType<std::optional<QUrl>>()) {
        const auto url = value.value<std::optional<QUrl>>();
        return url ? std::optional<QString>(url->toString()) : std::nullopt;
    }
    if (value.canConvert<QString>())
        return value.toString();
    return std::nullopt;
}

ShellModel::ShellModel(QObject *controller, UpdateController *updateController, QObject *parent)
    : QObject(parent)
    , m_controller(controller)
    , m_updateController(updateController)
{
    followNotifySignals(controller);
    followNotifySignals(updateController);
}

QObject *ShellModel::updateControllerObject() const
{
    return m_updateController.data();
}

// Works from the meta-object because the controller's class is not known here. Inherited
// properties are included. Several properties may share one NOTIFY signal; Qt::UniqueConnection
// keeps such a signal from bumping the revision once per property. bump() is looked up by its
// signature, so it must stay a slot without arguments or nothing gets connected.
void ShellModel::followNotifySignals(QObject *source)
{
    if (!source)
        return;
    const QMetaObject *meta = source->metaObject();
    const int bumpIndex = metaObject()->indexOfMethod("bump()");
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (property.hasNotifySignal())
            connect(source, property.notifySignal(), this, metaObject()->method(bumpIndex), Qt::UniqueConnection);
    }
}

void ShellModel::bump()
{
    // Counted before the signal, so a binding that runs on changed() already reads the new number.
    ++m_revision;
    Q_EMIT changed();
}

QVariant ShellModel::controllerValue(const char *name) const
{
    return m_controller ? m_controller->property(name) : QVariant();
}

// A flag the controller lacks reads as false, because an invalid variant converts to false.
// Checking for updates is the exception: without an update controller it stays enabled.
ShellControllerState ShellModel::state() const
{
    ShellControllerState s;
    s.isNSPRunning = controllerFlag("isNSPRunning");
    s.isStartingNSP = controllerFlag("isStartingNSP");
    s.orphanNSPDetected = controllerFlag("orphanNSPDetected");
    s.isClosingNSP = controllerFlag("isClosingNSP");
    s.isResetting = controllerFlag("isResetting");
    s.isAnyNSPSessionActive = controllerFlag("isAnyNSPSessionActive");
    s.canLaunchNSP = controllerFlag("canLaunchNSP");
    s.canOpenDatalogViewer = controllerFlag("canOpenDatalogViewer");
    s.canCheckHaltechDataNow = controllerFlag("canCheckHaltechDataNow");
    s.canCheckForUpdates = !m_updateController || m_updateController->canCheckForUpdates();
    return s;
}

// Text is returned as it stands. Otherwise the value is read as a number, where 1 is "ready" and
// the rest, a missing property included, is "setup".
QString ShellModel::screen() const
{
    const QVariant value = controllerValue("screen");
    if (value.metaType() == QMetaType::fromType<QString>())
        return value.toString();
    return value.toInt() == 1 ? QStringLiteral("ready") : QStringLiteral("setup");
}

QUrl ShellModel::screenSource(const QString &screen)
{
    return QUrl(screen == QLatin1String("ready") ? QStringLiteral("qrc:/Orvane/Ready/ReadyView.qml")
                                                 : QStringLiteral("qrc:/Orvane/Setup/SetupView.qml"));
}

// No banner results from a missing value, one that won't convert to a map, or a map without a
// "message" key. The key alone decides: a map whose message is empty still counts as a banner.
// convert() changes the variant in place, hence the local copy.
std::optional<QVariantMap> ShellModel::banner() const
{
    QVariant value = controllerValue("activeBanner");
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    if (value.metaType() != QMetaType::fromType<QVariantMap>() && !value.convert(QMetaType::fromType<QVariantMap>()))
        return std::nullopt;
    const QVariantMap map = value.toMap();
    if (!map.contains(QStringLiteral("message")))
        return std::nullopt;
    return map;
}

QString ShellModel::bannerMessage() const
{
    const auto current = banner();
    return current ? current->value(QStringLiteral("message")).toString() : QString();
}

QString ShellModel::bannerKind() const
{
    const auto current = banner();
    return current ? kindName(current->value(QStringLiteral("kind"))) : QString();
}

// The map has its four keys even without a banner; the kind is then empty and the look is that of
// info. An unknown kind is likewise handed on unchanged beside the info look.
QVariantMap ShellModel::bannerStyleMap() const
{
    const ShellRules::BannerStyle style = ShellRules::bannerStyle(bannerKind());
    return {{QStringLiteral("kind"), bannerKind()},
            {QStringLiteral("symbol"), style.symbol},
            {QStringLiteral("symbolColor"), style.symbolColor},
            {QStringLiteral("background"), style.background}};
}

bool ShellModel::updateBarVisible() const
{
    // The second argument tests the pointer again because arguments are evaluated before the call,
    // so the rule's own check could not prevent a call through null.
    return ShellRules::updateReadyBarVisible(m_updateController != nullptr,
                                             m_updateController && m_updateController->hasDeferredInstall(),
                                             controllerFlag("isAnyNSPSessionActive"));
}

QString ShellModel::updateBarText() const
{
    return ShellRules::updateReadyText(m_updateController ? m_updateController->deferredInstallVersion() : std::nullopt);
}

std::optional<QString> ShellModel::mapsBackupMessage() const
{
    return optionalText(controllerValue("mapsBackupMessage"));
}

QVariantMap ShellModel::resetSheetMap() const
{
    const ShellRules::ResetSheetState sheet = ShellRules::resetSheetState(
        controllerFlag("isResetting"), controllerFlag("isBackingUpMaps"), mapsBackupMessage(),
        optionalText(controllerValue("lastMapsBackupURL")).has_value());
    return {{QStringLiteral("backupButtonTitle"), sheet.backupButtonTitle},
            {QStringLiteral("backupButtonEnabled"), sheet.backupButtonEnabled},
            {QStringLiteral("backupSpinnerVisible"), sheet.backupSpinnerVisible},
            {QStringLiteral("resultRowVisible"), sheet.resultRowVisible},
            {QStringLiteral("revealLinkVisible"), sheet.revealLinkVisible},
            {QStringLiteral("reinstallButtonEnabled"), sheet.reinstallButtonEnabled}};
}

// The unnamed parameter has no part in the result; it only gives a QML binding something that
// changes. Each call builds the whole menu bar from a fresh state and picks one entry.
QVariantMap ShellModel::menuItem(const QString &id, int) const
{
    const MenuItemState item = ShellRules::menuItem(state(), id);
    return {{QStringLiteral("id"), item.id},
            {QStringLiteral("title"), item.title},
            {QStringLiteral("actionText"), ShellRules::menuActionText(item.title)},
            {QStringLiteral("shortcut"), item.shortcut},
            {QStringLiteral("shortcutText"), ShellRules::menuShortcutText(item.shortcut)},
            {QStringLiteral("visible"), item.visible},
            {QStringLiteral("enabled"), item.enabled}};
}
