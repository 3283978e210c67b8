#pragma once
// A package engine folder for tests, laid out like the shipped one, with an
// EngineConfig rooted beside it (EngineConfig::fieldsUnder(root); the Wine
// root stays the system's Wine, /usr, or ORVANE_TEST_WINE_ROOT).
//
// Layout under root():
//   engine/shims/FTD2XX.dll, engine/shims/cvn-iphlpapi.dll
//   engine/cvnlocalauth/{arm64x,i686}/cvnlocalauth.dll
//   engine/cvnfiledialog/{arm64x,i686}/cvnfiledialog.dll
//   engine/tools/winetricks             a stand-in script that exits 0
//   engine/tools/cvn-keepalive.exe      when the build tree has one
//   engine/fonts/*.ttf                  the build tree's fonts, else placeholders
//   engine/gnutls-priority.conf         the build tree's, else a placeholder
//   linkwell                            a stand-in script that exits 0
//   appsupport/, logs/                  empty
//
// Variant 0 of every DLL is the engine build's real one when
// ORVANE_TEST_ENGINE_DIR holds it; the other variants, and variant 0 without
// a build, are tiny placeholders made with mingw-w64 (i686 for the 32-bit
// slots, x86_64 for the arm64x slot). Every component and variant has its own
// digest; the steps compare digests only, so nothing else depends on the
// content.
// They are built once per build tree under ORVANE_BINARY_DIR (else the
// temporary folder) and copied from there.

#include "Foundation/EngineConfig.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class TestEnginePackage {
public:
    enum class Component {
        ftd2xxShim,
        wifiShim,
        localAuthArm64x,
        localAuthI686,
        fileDialogArm64x,
        fileDialogI686,
    };
    enum class Arch { i686, x86_64 };

    // Builds the package under a temporary folder of its own, removed with
    // the object; or under `root` (for example a WineWorkspace's root, so the
    // workspace and the package share one configuration), left in place.
    // Throws std::runtime_error when a file cannot be made.
    TestEnginePackage();
    explicit TestEnginePackage(const QString &root);
    TestEnginePackage(const TestEnginePackage &) = delete;
    TestEnginePackage &operator=(const TestEnginePackage &) = delete;

    const QString &root() const { return m_root; }
    QString engineDirectory() const; // <root>/engine

    EngineConfig::Fields fields() const;
    EngineConfig config() const;

    // The package's copy of a component.
    QString path(Component component) const;
    static QList<Component> allComponents();

    // Replaces the package's copy with another build of the component (a
    // different digest, as a newer package would ship) and returns its path.
    // Variant 0 is the one the package starts with (the real DLL when the
    // build has one); the others are always placeholders.
    QString useVariant(Component component, int variant) const;

    // The cached placeholder DLL of a component and variant, built on first
    // use; tests copy it where an installed copy should be.
    static QString placeholderDLL(Component component, int variant = 0);
    // A placeholder DLL of any name for an architecture, built on first use.
    static QString placeholderDLL(const QString &name, Arch arch, int variant = 0);

private:
    void build() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_root;
};
