#include "Foundation/LogStore.h"

LogStore::LogStore(QString logsDirectory, quint64 maxLogBytes)
    : m_logsDirectory(std::move(logsDirectory)), m_maxLogBytes(maxLogBytes) {}
LogStore::~LogStore() = default;
void LogStore::log(const QString &, const QString &) noexcept {}
void LogStore::appendRaw(const QString &, const QString &) noexcept {}
void LogStore::flushAll() noexcept {}
QCoro::Task<QString> LogStore::createDiagnosticsArchive(QString) { co_return QString(); }
QString LogStore::makePrivateDirectory(const QString &, const QString &) { return {}; }
void LogStore::appendLocked(const QByteArray &, const QString &) {}
void LogStore::rotateIfNeededLocked(const QString &, quint64) {}
int LogStore::descriptorForLocked(const QString &) { return -1; }
void LogStore::closeLocked(const QString &) {}
void LogStore::flushAllLocked() {}
void LogStore::copyLogsLocked(const QString &) {}
