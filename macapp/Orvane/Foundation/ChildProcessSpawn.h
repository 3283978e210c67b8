#pragma once
// Starting a child process for the host's own supervision: no shell, exactly
// the given environment, chosen descriptors as standard input and output,
// nothing else of the host's inherited, default signal handling, and a pidfd
// that names the child until it is reaped, so no signal can reach a process
// that later reuses its id. The process runner and the session launcher
// start their children through it.

#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <optional>

namespace ChildProcessSpawn {

struct Request {
    QString executable; // a full path
    QStringList arguments;
    QMap<QString, QString> environment;
    std::optional<QString> workingDirectory;
    // Descriptors the child gets as standard input, output and error; -1 is
    // /dev/null. Standard error goes with standard output unless it is given
    // one of its own. The caller keeps and closes them.
    int standardInput = -1;
    int standardOutput = -1;
    std::optional<int> standardError;
};

struct Child {
    pid_t pid = -1;
    int pidFd = -1; // the caller closes it once the child is reaped
};

// The host process's own environment, as a child's starts from it.
QMap<QString, QString> hostEnvironment();

// Starts the child. 0 on success, else the error number of the failed step;
// a child that started but could not be pinned by a pidfd is killed and
// reaped first.
int spawn(const Request &request, Child &child);

} // namespace ChildProcessSpawn
