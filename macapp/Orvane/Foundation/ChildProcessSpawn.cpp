/*
 * Turns a request into a running child through posix_spawn and hands back its process id with a
 * pidfd that pins it. The strings are first encoded into arrays that must outlive the call, then
 * the descriptor actions and signal attributes are built, and only then is the child started. A
 * child that gets no pidfd is killed and reaped, so a caller receives either both values or an
 * error number.
 */
#include "Foundation/ChildProcessSpawn.h"

#include <QFile>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

// The argv and envp arrays for posix_spawn, kept alive with their strings.
class CStringArray {
public:
    void append(QByteArray value)
    {
        m_storage.push_back(std::move(value));
    }
    // The pointer array is rebuilt at each call, so an append made since the last one is included;
    // the closing null is what ends argv and envp. A further call invalidates the pointer returned
    // before.
    char **data()
    {
        m_pointers.clear();
        for (QByteArray &value : m_storage)
            m_pointers.push_back(value.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char *> m_pointers;
};

void attach(posix_spawn_file_actions_t &actions, int descriptor, int target, int nullMode)
{
    if (descriptor < 0)
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullMode, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, descriptor, target);
}

} // namespace

namespace ChildProcessSpawn {

QMap<QString, QString> hostEnvironment()
{
    QMap<QString, QString> environment;
    const QProcessEnvironment host = QProcessEnvironment::systemEnvironment();
    for (const QString &name : host.keys())
        environment.insert(name, host.value(name));
    return environment;
}

int spawn(const Request &request, Child &child)
{
    const QByteArray path = QFile::encodeName(request.executable);
    CStringArray argv;
    argv.append(path);
    for (const QString &argument : request.arguments)
        argv.append(argument.toLocal8Bit());
    CStringArray envp;
    for (auto it = request.environment.cbegin(); it != request.environment.cend(); ++it)
        envp.append(it.key().toLocal8Bit() + '=' + it.value().toLocal8Bit());
    const QByteArray directory = request.workingDirectory ? QFile::encodeName(*request.workingDirectory) : QByteArray();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    attach(actions, request.standardInput, STDIN_FILENO, O_RDONLY);
    attach(actions, request.standardOutput, STDOUT_FILENO, O_WRONLY);
    // An absent standard error follows standard output, while an explicit -1 means /dev/null: with
    // output 7 and no error descriptor, 7 is duplicated to both 1 and 2. File actions run in the
    // order they are added, so the duplicates are made before the close below takes the originals
    // away.
    attach(actions, request.standardError.value_or(request.standardOutput), STDERR_FILENO, O_WRONLY);
    // Nothing else of the host's reaches the child, however it was opened.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (request.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&actions, directory.constData());

    // The child starts with default signal handling and no blocked signals,
    // whatever the host ignores or blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return error;

    // The child is ours and not yet reaped, so its process id cannot have
    // been reused before the pidfd pins it.
    const int pidFd = static_cast<int>(::pidfd_open(pid, 0));
    if (pidFd < 0) {
        // Saved first, since kill and waitpid may overwrite errno.
        const int pidfdError = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return pidfdError;
    }
    child = {pid, pidFd};
    return 0;
}

} // namespace ChildProcessSpawn
