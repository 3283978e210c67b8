#pragma once
// Starting a child process the way every runner of the host does: no shell,
// exactly the given environment, the given descriptors (or /dev/null) as its
// standard input, output and error and nothing else of the host's, default
// signal handling, and a pidfd that pins the process so that no signal can
// reach a reused process id.

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

#include <sys/types.h>

struct SpawnedChild {
    pid_t pid = -1;
    int pidFd = -1;
};

// A descriptor of -1 means /dev/null. Returns 0, or the error number when
// the child could not be started (nothing is left running then).
int spawnPinnedChild(const QString &executable, const QStringList &arguments,
                     const QMap<QString, QString> &environment, const std::optional<QString> &workingDirectory,
                     int stdinFd, int stdoutFd, int stderrFd, SpawnedChild &child);
