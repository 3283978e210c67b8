#include "Foundation/InstallMetadata.h"

QByteArray InstallMetadata::encode() const { return {}; }
std::optional<InstallMetadata> InstallMetadata::decode(const QByteArray &) { return {}; }
InstallMetadata InstallMetadata::load(const QString &) { return {}; }
void InstallMetadata::save(const QString &) const {}
void InstallMetadata::update(const QString &, const std::function<void(InstallMetadata &)> &) {}
QString InstallMetadata::formatTime(const QDateTime &) { return {}; }
QString InstallMetadata::nowISO8601() { return {}; }
std::optional<QDateTime> InstallMetadata::parseTime(const QString &) { return {}; }
