#pragma once
// Makes the UI kit available to a QML engine: the "Orvane.Kit" components
// (from the program's resources) and the BrandTheme, KitRules, DesktopTexts
// and SettingsLinkTarget singletons, the symbol images and the shipped fonts.

#include <QObject>
#include <QString>

#include <functional>

class ContrastProvider;
class QQmlEngine;

// Where "open the settings window" goes; the shell connects it.
class SettingsLinkTarget : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void openSettings() { Q_EMIT settingsRequested(); }
Q_SIGNALS:
    void settingsRequested();
};

struct UiKitResources {
    // The engine folder's fonts/ and icons/.
    QString fontsFolder;
    QString iconsFolder;

    // The fonts/ and icons/ folders of the engine folder.
    static UiKitResources inEngineFolder(const QString &engineFolder);
};

// The kit's types and the import path of its modules, without which no QML
// that imports them compiles; installUiKit does this too.
void registerUiKitTypes(QQmlEngine &engine);
// Registers the kit with `engine`; the objects must outlive it. Of the
// shipped fonts it registers the faces the first screen draws in.
// `betweenFaces` runs after each face is registered.
void installUiKit(QQmlEngine &engine, const UiKitResources &resources, ContrastProvider &contrast,
                  SettingsLinkTarget &settingsLink, const std::function<void()> &betweenFaces = {});
// Registers the shipped faces installUiKit left out, once per process: the
// shell calls it after the main window's first frame.
void registerRemainingUiKitFonts(const UiKitResources &resources);
