#pragma once
// The text of one of a workspace's log files as it stands; empty when absent.

#include "support/WineWorkspace.h"

#include <QDir>
#include <QFile>
#include <QString>

inline QString readWorkspaceLog(const WineWorkspace &workspace, const QString &name)
{
    QFile file(QDir(workspace.logsDirectory()).filePath(name));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
