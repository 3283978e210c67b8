#include "Views/UiKit.h"

#include "Views/BrandSymbolProvider.h"
#include "Views/BrandTheme.h"
#include "Views/DesktopTextsObject.h"
#include "Views/KitRules.h"

#include <QDir>
#include <QQmlEngine>

#include <mutex>

namespace {

const char *const kThemeUri = "Orvane.Theme";
const char *const kContrastProperty = "orvaneKitContrast";
const char *const kSettingsLinkProperty = "orvaneKitSettingsLink";

template <typename T>
T *engineObject(QQmlEngine *engine, const char *property)
{
    return qobject_cast<T *>(engine->property(property).value<QObject *>());
}

// The singletons are registered once per process; each engine gets its own
// instances, made from the objects installUiKit left on it.
void registerTypesOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qmlRegisterSingletonType<BrandTheme>(kThemeUri, 1, 0, "BrandTheme", [](QQmlEngine *engine, QJSEngine *) {
            return new BrandTheme(engineObject<ContrastProvider>(engine, kContrastProperty));
        });
        qmlRegisterSingletonType<KitRules>(kThemeUri, 1, 0, "KitRules",
                                           [](QQmlEngine *, QJSEngine *) { return new KitRules; });
        qmlRegisterSingletonType<DesktopTextsObject>(kThemeUri, 1, 0, "DesktopTexts",
                                                     [](QQmlEngine *, QJSEngine *) { return new DesktopTextsObject; });
        qmlRegisterSingletonType<SettingsLinkTarget>(
            kThemeUri, 1, 0, "SettingsLinkTarget", [](QQmlEngine *engine, QJSEngine *) -> QObject * {
                SettingsLinkTarget *target = engineObject<SettingsLinkTarget>(engine, kSettingsLinkProperty);
                QQmlEngine::setObjectOwnership(target, QQmlEngine::CppOwnership);
                return target;
            });
    });
}

} // namespace

UiKitResources UiKitResources::inEngineFolder(const QString &engineFolder)
{
    const QDir folder(engineFolder);
    return {folder.filePath(QStringLiteral("fonts")), folder.filePath(QStringLiteral("icons"))};
}

void registerUiKitTypes(QQmlEngine &engine)
{
    registerTypesOnce();
    // Once: a second addImportPath would drop the engine's folder cache
    // while the loader thread may be reading it.
    const QString modules = QStringLiteral("qrc:/");
    if (!engine.importPathList().contains(modules))
        engine.addImportPath(modules);
}

void installUiKit(QQmlEngine &engine, const UiKitResources &resources, ContrastProvider &contrast,
                  SettingsLinkTarget &settingsLink, const std::function<void()> &betweenFaces)
{
    registerUiKitTypes(engine);
    // Each face costs a read and a parse of its file: the first frame waits
    // only for those it draws in.
    if (!BrandFont::registerShippedFonts(resources.fontsFolder, BrandFont::ShippedFaces::firstScreen, betweenFaces))
        qWarning("UI kit: no fonts in %s", qPrintable(resources.fontsFolder));
    engine.setProperty(kContrastProperty, QVariant::fromValue<QObject *>(&contrast));
    engine.setProperty(kSettingsLinkProperty, QVariant::fromValue<QObject *>(&settingsLink));
    engine.addImageProvider(BrandSymbolProvider::kProviderId, new BrandSymbolProvider(resources.iconsFolder));
}

void registerRemainingUiKitFonts(const UiKitResources &resources)
{
    static std::once_flag once;
    std::call_once(once, [&resources] {
        BrandFont::registerShippedFonts(resources.fontsFolder, BrandFont::ShippedFaces::others);
    });
}
