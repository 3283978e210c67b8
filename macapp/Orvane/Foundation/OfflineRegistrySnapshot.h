#pragma once
// What the host needs to know about the workspace's registry, read straight
// from Wine's text hives ("system.reg", "user.reg") without starting Wine.
// Starting Wine to ask costs seconds and may itself change the prefix, so every
// "is this already configured?" question is answered here. WineRunner exposes
// these types as WineRunner::OfflineRegistrySnapshot and friends.
//
// Everything here is synchronous and never throws; a missing or malformed hive
// reads as empty text and yields the defaults. Parsing a real prefix takes a few
// milliseconds, so coroutines read it through
// WineRunner::offlineRegistrySnapshotAsync(), on the thread pool.

#include "Foundation/FileStatStamp.h"
#include "Foundation/WholesaleCache.h"

#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <cstdint>
#include <future>
#include <mutex>
#include <optional>

// Which LSA security-package subkeys exist. Ready for the local sign-in when
// hasLocalAuth is set and hasMSV1_0 is not.
struct LsaPackageState {
    bool hasLocalAuth = false;
    bool hasMSV1_0 = false;

    bool isReady() const { return hasLocalAuth && !hasMSV1_0; }
    friend bool operator==(const LsaPackageState &, const LsaPackageState &) = default;
};

// The three .NET runtime variables of the workspace's system environment, as
// raw strings.
struct DotNetGcEnvState {
    std::optional<QString> dotnetGcConcurrent;
    std::optional<QString> complusGcConcurrent;
    std::optional<QString> dotnetUseWindowsThreadPool;

    // "0", "0" and "1", exact and case-sensitive.
    bool isConfigured() const;
    friend bool operator==(const DotNetGcEnvState &, const DotNetGcEnvState &) = default;
};

// Font substitutes and display settings.
struct DisplayFontState {
    bool hasSegoeUISubstitute = false;
    bool hasMSSansSerifSubstitute = false;
    // LogPixels under Control Panel\Desktop: the dots per inch Wine draws at.
    std::optional<qint64> logPixels;
    // The LogPixels setup gave the workspace from the desktop's scale at the
    // time, recorded beside it (HKCU\Software\Orvane, "SetupLogPixels"): the
    // workspace is judged against it, so another monitor later does not make
    // it look unconfigured. A workspace of an earlier version has none.
    std::optional<qint64> setupLogPixels;
    std::optional<qint64> fontSmoothingType;

    // Both substitutes, a recorded LogPixels that Control Panel\Desktop still
    // has, and smoothing type 1.
    bool isReady() const;
    friend bool operator==(const DisplayFontState &, const DisplayFontState &) = default;
};

// Crash-dialog, debugger and DLL-override policy.
struct WineDialogPolicyState {
    std::optional<qint64> showCrashDialog;
    std::optional<QString> aeDebugAuto;
    std::optional<QString> aeDebugDebugger;
    bool mshtmlDisabled = false;
    bool winemenubuilderDisabled = false;
    bool winebusSDLDisabled = false;

    // ShowCrashDialog 0, Auto "1", an empty Debugger and all three switches off.
    bool isConfigured() const;
    friend bool operator==(const WineDialogPolicyState &, const WineDialogPolicyState &) = default;
};

// Registration of the file-dialog COM classes: "64" is the native class key,
// "32" its Wow6432Node view.
struct NativeFileDialogState {
    bool open64Registered = false;
    bool save64Registered = false;
    bool open32Registered = false;
    bool save32Registered = false;

    // All four registrations present.
    bool isReady() const { return open64Registered && save64Registered && open32Registered && save32Registered; }
    friend bool operator==(const NativeFileDialogState &, const NativeFileDialogState &) = default;
};

struct OfflineRegistrySnapshot {
    std::optional<qint64> dotNet48Release;
    bool updaterInstalled = false;
    LsaPackageState lsaPackageState;
    DotNetGcEnvState dotNetGcEnvState;
    DisplayFontState displayFontState;
    WineDialogPolicyState dialogPolicyState;
    NativeFileDialogState nativeFileDialogState;

    friend bool operator==(const OfflineRegistrySnapshot &, const OfflineRegistrySnapshot &) = default;

    // The snapshot of the prefix folder's "system.reg" and "user.reg", served
    // from WineRegistryCache::shared() while both files keep their inode, size
    // and modification time. Callable from any thread.
    static OfflineRegistrySnapshot read(const QString &prefixPath);

    // Reads and parses both files, bypassing the cache (for measurements).
    static OfflineRegistrySnapshot readUncached(const QString &prefixPath);

    // The snapshot of two hive texts as read from disk (UTF-8 bytes). A text
    // that is not valid UTF-8 counts as empty, and so does one whose first
    // line is not "WINE REGISTRY Version 2", which Wine itself refuses to load.
    static OfflineRegistrySnapshot fromHiveTexts(QByteArrayView systemReg, QByteArrayView userReg);

    // The text itself when it is a usable hive, else an empty view.
    static QByteArrayView usableHiveText(QByteArrayView raw);

    // The readers, each over the whole text of one hive. Strings are returned
    // as stored, without unescaping.
    struct FontSubstitutes {
        std::optional<QString> segoeUI;
        std::optional<QString> msSansSerif;
        friend bool operator==(const FontSubstitutes &, const FontSubstitutes &) = default;
    };
    struct UserDisplaySettings {
        std::optional<qint64> setupLogPixels;
        std::optional<qint64> logPixels;
        std::optional<qint64> fontSmoothingType;
        friend bool operator==(const UserDisplaySettings &, const UserDisplaySettings &) = default;
    };
    struct AeDebugValues {
        std::optional<QString> autoValue; // the value named "Auto"
        std::optional<QString> debugger;
        friend bool operator==(const AeDebugValues &, const AeDebugValues &) = default;
    };
    struct UserWineDialogs {
        std::optional<qint64> showCrashDialog;
        bool mshtmlDisabled = false;
        bool winemenubuilderDisabled = false;
        friend bool operator==(const UserWineDialogs &, const UserWineDialogs &) = default;
    };

    static std::optional<qint64> parseSystemRegDotNetRelease(QByteArrayView systemReg);
    static bool parseSystemRegUpdaterInstalled(QByteArrayView systemReg);
    static LsaPackageState parseSystemRegLsa(QByteArrayView systemReg);
    static DotNetGcEnvState parseSystemRegDotNetGcEnv(QByteArrayView systemReg);
    static FontSubstitutes parseSystemRegFontSubstitutes(QByteArrayView systemReg);
    static UserDisplaySettings parseUserRegDisplaySettings(QByteArrayView userReg);
    static AeDebugValues parseSystemRegAeDebug(QByteArrayView systemReg);
    static UserWineDialogs parseUserRegWineDialogs(QByteArrayView userReg);
    static bool parseSystemRegWinebusSDLDisabled(QByteArrayView systemReg);
    static NativeFileDialogState parseSystemRegNativeFileDialog(QByteArrayView systemReg);

    // The line reader behind every string value: for key "Auto" the trimmed
    // line "Auto"="1" gives "1" (name compared ignoring case, value verbatim).
    static std::optional<QByteArrayView> parseRegStringValue(QByteArrayView line, QByteArrayView key);
    // The number of a DWORD line: the last ":"-separated piece read as a
    // signed hexadecimal 64-bit integer.
    static std::optional<qint64> parseRegDWORDNumber(QByteArrayView line);
};

struct WineRegistryCacheKey {
    QString prefixPath;
    FileStatStamp systemStamp;
    FileStatStamp userStamp;

    friend bool operator==(const WineRegistryCacheKey &, const WineRegistryCacheKey &) = default;
};
size_t qHash(const WineRegistryCacheKey &key, size_t seed = 0) noexcept;

// Process-wide cache of snapshots (8 entries).
class WineRegistryCache : public WholesaleCache<WineRegistryCacheKey, OfflineRegistrySnapshot, 8> {
public:
    static WineRegistryCache &shared();

    // Registers the caller's reading of the hives under `key`, unless another
    // caller's is under way: then that one's result is given back to wait
    // for, instead of reading the same files again (at start the controller
    // inspects the workspace twice at once). endReading() ends the caller's.
    std::optional<std::shared_future<OfflineRegistrySnapshot>>
    beginReading(const WineRegistryCacheKey &key, std::shared_future<OfflineRegistrySnapshot> reading);
    void endReading(const WineRegistryCacheKey &key);

private:
    std::mutex m_readingsLock;
    QHash<WineRegistryCacheKey, std::shared_future<OfflineRegistrySnapshot>> m_readings;
};
