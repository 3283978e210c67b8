#include "Foundation/EngineConfig.h"

QString engineSourceName(EngineSource) { return QStringLiteral("bundled"); }
EngineConfig::EngineConfig(Fields fields) : m_fields(std::move(fields)) {}
EngineConfig EngineConfig::defaultConfig(const QString &, const AppSettings &, const PackageLayout &,
                                         const QProcessEnvironment &) { return EngineConfig(Fields{}); }
EngineConfig::Fields EngineConfig::fieldsUnder(const QString &) { return {}; }
QString EngineConfig::prefixDirectory() const { return {}; }
QString EngineConfig::downloadsDirectory() const { return {}; }
QString EngineConfig::extractedDirectory() const { return {}; }
QString EngineConfig::installMetadataFile() const { return {}; }
QString EngineConfig::nspDirectory() const { return {}; }
QString EngineConfig::nexusProgramDataDirectory() const { return {}; }
QStringList EngineConfig::dlvDirectoryCandidates() const { return {}; }
std::optional<QString> EngineConfig::datalogViewerWindowsPath() const { return {}; }
QStringList EngineConfig::missingEngineComponents() const { return {}; }
QString EngineConfig::winePathEnv() const { return {}; }
void EngineConfig::ensureDirectoriesExist() const {}
