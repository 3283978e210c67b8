#include "Foundation/OfflineRegistrySnapshot.h"

bool DotNetGcEnvState::isConfigured() const { return false; }
bool DisplayFontState::isReady() const { return false; }
bool WineDialogPolicyState::isConfigured() const { return false; }

OfflineRegistrySnapshot OfflineRegistrySnapshot::read(const QString &) { return {}; }
OfflineRegistrySnapshot OfflineRegistrySnapshot::readUncached(const QString &) { return {}; }
OfflineRegistrySnapshot OfflineRegistrySnapshot::fromHiveTexts(QByteArrayView, QByteArrayView) { return {}; }
QByteArrayView OfflineRegistrySnapshot::usableHiveText(QByteArrayView) { return {}; }
std::optional<qint64> OfflineRegistrySnapshot::parseSystemRegDotNetRelease(QByteArrayView) { return {}; }
bool OfflineRegistrySnapshot::parseSystemRegUpdaterInstalled(QByteArrayView) { return false; }
LsaPackageState OfflineRegistrySnapshot::parseSystemRegLsa(QByteArrayView) { return {}; }
DotNetGcEnvState OfflineRegistrySnapshot::parseSystemRegDotNetGcEnv(QByteArrayView) { return {}; }
OfflineRegistrySnapshot::FontSubstitutes OfflineRegistrySnapshot::parseSystemRegFontSubstitutes(QByteArrayView) { return {}; }
OfflineRegistrySnapshot::UserDisplaySettings OfflineRegistrySnapshot::parseUserRegDisplaySettings(QByteArrayView) { return {}; }
OfflineRegistrySnapshot::AeDebugValues OfflineRegistrySnapshot::parseSystemRegAeDebug(QByteArrayView) { return {}; }
OfflineRegistrySnapshot::UserWineDialogs OfflineRegistrySnapshot::parseUserRegWineDialogs(QByteArrayView) { return {}; }
bool OfflineRegistrySnapshot::parseSystemRegWinebusSDLDisabled(QByteArrayView) { return false; }
NativeFileDialogState OfflineRegistrySnapshot::parseSystemRegNativeFileDialog(QByteArrayView) { return {}; }
std::optional<QByteArrayView> OfflineRegistrySnapshot::parseRegStringValue(QByteArrayView, QByteArrayView) { return {}; }
std::optional<qint64> OfflineRegistrySnapshot::parseRegDWORDNumber(QByteArrayView) { return {}; }

FileStatStamp FileStatStamp::of(const QString &) { return {}; }
size_t qHash(const FileStatStamp &, size_t seed) noexcept { return seed; }
size_t qHash(const WineRegistryCacheKey &, size_t seed) noexcept { return seed; }

WineRegistryCache &WineRegistryCache::shared() { static WineRegistryCache cache; return cache; }
std::optional<OfflineRegistrySnapshot> WineRegistryCache::get(const WineRegistryCacheKey &) const { return {}; }
void WineRegistryCache::set(const OfflineRegistrySnapshot &, const WineRegistryCacheKey &) {}
int WineRegistryCache::size() const { return 0; }
void WineRegistryCache::clear() {}
