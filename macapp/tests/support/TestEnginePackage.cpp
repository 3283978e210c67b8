/*
 * Fills an engine folder with DLLs, scripts, fonts and settings, taking each real file from the
 * build tree named by ORVANE_TEST_ENGINE_DIR when it is there. Missing DLLs are compiled as small
 * placeholders into a cache folder shared by test programs, then copied into the package. Both
 * constructors settle the root first and then run build(), which sends each component through
 * useVariant with variant 0. A test can later call useVariant again to swap one DLL in place.
 * Failures to write, copy or compile throw std::runtime_error.
 */
#include "support/TestEnginePackage.h"

#include "support/WineWorkspace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>

#include <stdexcept>

namespace {

// The fonts the package ships, written as placeholders when the build tree
// has none.
const QStringList kFontNames = {
    QStringLiteral("cvnsansui.ttf"),  QStringLiteral("cvnsansuib.ttf"),  QStringLiteral("cvnsansuil.ttf"),
    QStringLiteral("cvnsansuisb.ttf"), QStringLiteral("cvnsansuisl.ttf"),
};

// Returns the exception instead of throwing it, so each call site keeps a visible `throw`.
std::runtime_error failure(const QString &what)
{
    return std::runtime_error(what.toStdString());
}

void writeFile(const QString &path, const QByteArray &contents, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size())
        throw failure(QStringLiteral("could not write ") + path);
    // Closing flushes the buffered bytes before the file is made executable.
    file.close();
    if (executable)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                            | QFileDevice::ExeOther);
}

void copyFile(const QString &source, const QString &destination)
{
    QDir().mkpath(QFileInfo(destination).absolutePath());
    // QFile::copy fails when the destination exists, so replacing a DLL through useVariant depends
    // on this removal.
    QFile::remove(destination);
    if (!QFile::copy(source, destination))
        throw failure(QStringLiteral("could not copy ") + source + QStringLiteral(" to ") + destination);
    // Copies of build outputs stay writable so tests can replace them.
    QFile::setPermissions(destination, QFile::permissions(destination) | QFileDevice::WriteOwner);
}

// Without ORVANE_BINARY_DIR the cache falls back to the system's temporary path, outside any one
// package, so its DLLs outlive the object that asked for them.
QString cacheDirectory()
{
    const QString binary = qEnvironmentVariable("ORVANE_BINARY_DIR");
    const QString base = binary.isEmpty() ? QDir::tempPath() : binary;
    const QString folder = base + QStringLiteral("/test-engine-package");
    if (!QDir().mkpath(folder))
        throw failure(QStringLiteral("could not create ") + folder);
    return folder;
}

struct ComponentInfo {
    QString relativePath; // below the engine folder
    TestEnginePackage::Arch arch;
};

// The one table that ties a component to its place and compiler target. The relative path serves
// three times: below the engine folder, below the build tree, and as the source of the cache name.
// The switch has no default; a value outside the enumerators falls through to the throw.
ComponentInfo info(TestEnginePackage::Component component)
{
    using C = TestEnginePackage::Component;
    using A = TestEnginePackage::Arch;
    switch (component) {
    case C::ftd2xxShim:
        return {QStringLiteral("shims/FTD2XX.dll"), A::i686};
    case C::wifiShim:
        return {QStringLiteral("shims/cvn-iphlpapi.dll"), A::i686};
    case C::localAuthArm64x:
        return {QStringLiteral("cvnlocalauth/arm64x/cvnlocalauth.dll"), A::x86_64};
    case C::localAuthI686:
        return {QStringLiteral("cvnlocalauth/i686/cvnlocalauth.dll"), A::i686};
    case C::fileDialogArm64x:
        return {QStringLiteral("cvnfiledialog/arm64x/cvnfiledialog.dll"), A::x86_64};
    case C::fileDialogI686:
        return {QStringLiteral("cvnfiledialog/i686/cvnfiledialog.dll"), A::i686};
    }
    throw failure(QStringLiteral("unknown component"));
}

// A name for the cache: the component's path without its folders' slashes.
QString cacheName(TestEnginePackage::Component component)
{
    // For example, "shims/FTD2XX.dll" becomes "shims-FTD2XX.dll" and then "shims-FTD2XX". The
    // folders stay in the name because both cvnlocalauth.dll files, and both cvnfiledialog.dll
    // files, would otherwise share one.
    QString name = info(component).relativePath;
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    return name.chopped(4); // ".dll"
}

// Returns the cached DLL for this name, architecture and variant, compiling it on the first
// request. Callers copy the result and must not change it, since later calls return the same file.
QString buildPlaceholder(const QString &name, TestEnginePackage::Arch arch, int variant)
{
    // The name ends up in a file name, a C comment and a C string literal, so a slash, quote or
    // backslash would break one of them. A '%' is refused too, as the second arg() below could
    // take it for a place marker.
    static const QRegularExpression safeName(QStringLiteral("^[A-Za-z0-9._-]+$"));
    if (!safeName.match(name).hasMatch())
        throw failure(QStringLiteral("placeholder names are letters, digits, '.', '_' and '-': ") + name);
    const bool is32 = arch == TestEnginePackage::Arch::i686;
    const QString folder = cacheDirectory();
    // For example, "shims-FTD2XX" for i686 with variant 2 gives "shims-FTD2XX-i686-v2.dll". All
    // three parts are in the name, so different requests don't share a cache entry.
    const QString output = QStringLiteral("%1/%2-%3-v%4.dll")
                               .arg(folder, name, is32 ? QStringLiteral("i686") : QStringLiteral("x86_64"))
                               .arg(variant);

    // One build at a time, across the threads of this test and the other
    // test programs that share the build tree.
    static QMutex mutex;
    // Both locks are held until the function returns or throws. The mutex covers threads in this
    // process and the lock file covers other processes.
    QMutexLocker threadLock(&mutex);
    QLockFile processLock(folder + QStringLiteral("/build.lock"));
    processLock.setStaleLockTime(120000);
    if (!processLock.lock())
        throw failure(QStringLiteral("could not lock ") + folder);
    // Checked after locking, so a caller that waited while another built the same DLL finds it
    // here and doesn't compile again.
    if (QFileInfo(output).isFile())
        return output;

    const QString source = output + QStringLiteral(".c");
    // The variant number goes into both the exported string and the return value, which makes the
    // bytes of two variants differ.
    writeFile(source, QStringLiteral("/* placeholder %1, variant %2 */\n"
                                     "__declspec(dllexport) const char orvane_placeholder[] = \"%1 variant %2\";\n"
                                     "__declspec(dllexport) int orvane_placeholder_variant(void) { return %2; }\n")
                          .arg(name)
                          .arg(variant)
                          .toUtf8());
    // The compiler writes under a temporary name, so an interrupted or failed build can't leave a
    // half-written file that the check above would accept as finished.
    const QString partial = output + QStringLiteral(".part");
    QProcess compiler;
    compiler.setProcessChannelMode(QProcess::MergedChannels);
    compiler.start(is32 ? QStringLiteral("i686-w64-mingw32-gcc-win32") : QStringLiteral("x86_64-w64-mingw32-gcc-win32"),
                   {QStringLiteral("-shared"), QStringLiteral("-s"), QStringLiteral("-o"), partial, source});
    // waitForFinished also returns false when the compiler could not be started. There is no
    // compiler output then, so errorString() is added to the message to give the cause.
    if (!compiler.waitForFinished(120000) || compiler.exitStatus() != QProcess::NormalExit
        || compiler.exitCode() != 0)
        throw failure(QStringLiteral("building the placeholder %1 failed: %2")
                          .arg(output, QString::fromLocal8Bit(compiler.readAll()) + compiler.errorString()));
    // Removed only after a successful build; after a failure the source stays in the cache and the
    // next attempt overwrites it.
    QFile::remove(source);
    if (!QFile::rename(partial, output))
        throw failure(QStringLiteral("could not move ") + partial);
    return output;
}

// The engine build's own copy of a component whose real build the tests
// exercise, or an empty text: the package carries the real DLL when the
// build has made it, and a placeholder otherwise.
QString builtComponent(TestEnginePackage::Component component)
{
    const QString built = qEnvironmentVariable("ORVANE_TEST_ENGINE_DIR");
    if (built.isEmpty())
        return {};
    // The build tree is expected to use the same layout below its root as the package's engine
    // folder.
    const QString candidate = built + QLatin1Char('/') + info(component).relativePath;
    return QFileInfo(candidate).isFile() ? candidate : QString();
}

} // namespace

TestEnginePackage::TestEnginePackage()
    : m_dir(std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/orvane-engine-XXXXXX")))
{
    if (!m_dir->isValid())
        throw failure(QStringLiteral("could not create a temporary folder for the engine package"));
    // canonicalFilePath returns an empty string for a path that doesn't exist, so the folder must
    // be there before it is resolved. The same order holds in the other constructor.
    m_root = QFileInfo(m_dir->path()).canonicalFilePath();
    build();
}

// Leaves m_dir null, so nothing is deleted when the object goes away and the caller owns the
// folder. Files already under `root` stay unless build() writes to the same path.
TestEnginePackage::TestEnginePackage(const QString &root)
{
    if (!QDir().mkpath(root))
        throw failure(QStringLiteral("could not create ") + root);
    m_root = QFileInfo(root).canonicalFilePath();
    build();
}

QString TestEnginePackage::engineDirectory() const
{
    return m_root + QStringLiteral("/engine");
}

EngineConfig::Fields TestEnginePackage::fields() const
{
    // Every path except the Wine root comes from the package root; that one is overridden so the
    // tests use the Wine installation WineWorkspace reports.
    EngineConfig::Fields fields = EngineConfig::fieldsUnder(m_root);
    fields.wineRoot = WineWorkspace::wineRoot();
    return fields;
}

EngineConfig TestEnginePackage::config() const
{
    return EngineConfig(fields());
}

QString TestEnginePackage::path(Component component) const
{
    return engineDirectory() + QLatin1Char('/') + info(component).relativePath;
}

// Kept by hand: build() installs only what is listed here, so a new enumerator needs an entry here
// as well as a case in info().
QList<TestEnginePackage::Component> TestEnginePackage::allComponents()
{
    return {Component::ftd2xxShim,      Component::wifiShim,       Component::localAuthArm64x,
            Component::localAuthI686,   Component::fileDialogArm64x, Component::fileDialogI686};
}

QString TestEnginePackage::useVariant(Component component, int variant) const
{
    const QString destination = path(component);
    // Only variant 0 looks for a real build. With one present, useVariant(c, 0) restores the real
    // DLL and useVariant(c, 1) installs a placeholder; without one, both are placeholders with
    // different contents.
    const QString built = variant == 0 ? builtComponent(component) : QString();
    copyFile(built.isEmpty() ? placeholderDLL(component, variant) : built, destination);
    return destination;
}

// Doesn't consult the build tree, so when a real build exists, variant 0 here is not the file the
// package starts with.
QString TestEnginePackage::placeholderDLL(Component component, int variant)
{
    return buildPlaceholder(cacheName(component), info(component).arch, variant);
}

QString TestEnginePackage::placeholderDLL(const QString &name, Arch arch, int variant)
{
    return buildPlaceholder(name, arch, variant);
}

// Const because it changes files on disk and no members; m_root must be set before it runs.
void TestEnginePackage::build() const
{
    for (Component component : allComponents())
        useVariant(component, 0);

    const QString engine = engineDirectory();
    const QString built = qEnvironmentVariable("ORVANE_TEST_ENGINE_DIR");
    // An empty result means "not built", and each use below decides what that implies: a
    // substitute file or none.
    const auto builtFile = [&built](const QString &relative) -> QString {
        if (built.isEmpty())
            return {};
        const QString candidate = built + QLatin1Char('/') + relative;
        return QFileInfo(candidate).isFile() ? candidate : QString();
    };

    writeFile(engine + QStringLiteral("/tools/winetricks"),
              QByteArrayLiteral("#!/bin/sh\n# Stand-in for winetricks: does nothing.\nexit 0\n"), true);
    writeFile(m_root + QStringLiteral("/linkwell"),
              QByteArrayLiteral("#!/bin/sh\n# Stand-in for the USB helper: does nothing.\nexit 0\n"), true);

    // There is no placeholder for this one: without a build the file is simply absent from the
    // package.
    const QString keepAlive = builtFile(QStringLiteral("tools/cvn-keepalive.exe"));
    if (!keepAlive.isEmpty())
        copyFile(keepAlive, engine + QStringLiteral("/tools/cvn-keepalive.exe"));

    const QString priority = builtFile(QStringLiteral("gnutls-priority.conf"));
    if (!priority.isEmpty())
        copyFile(priority, engine + QStringLiteral("/gnutls-priority.conf"));
    else
        writeFile(engine + QStringLiteral("/gnutls-priority.conf"), QByteArrayLiteral("SYSTEM=NORMAL\n"));

    const QString fonts = engine + QStringLiteral("/fonts");
    QDir().mkpath(fonts);
    // A missing fonts folder lists as empty and leads to the placeholders too. The set is all real
    // or all placeholders, never a mix, so a partly filled build folder gives just the fonts it
    // has.
    const QStringList builtFonts =
        built.isEmpty() ? QStringList()
                        : QDir(built + QStringLiteral("/fonts")).entryList({QStringLiteral("*.ttf")}, QDir::Files);
    if (!builtFonts.isEmpty()) {
        for (const QString &name : builtFonts)
            copyFile(built + QStringLiteral("/fonts/") + name, fonts + QLatin1Char('/') + name);
    } else {
        for (const QString &name : kFontNames)
            writeFile(fonts + QLatin1Char('/') + name, QByteArrayLiteral("placeholder font ") + name.toUtf8());
    }

    QDir().mkpath(m_root + QStringLiteral("/appsupport"));
    QDir().mkpath(m_root + QStringLiteral("/logs"));
}
