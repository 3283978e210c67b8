/* A stand-in for the Wine runtime's "wine" and "wineserver" in the session
 * launcher's tests. Copied into a test's own Wine root as bin/wine and
 * bin/wineserver, it keeps its state in <root>/state: every run appends its
 * command line to commands.log, and flag files set by the test choose how it
 * answers.
 *
 *   wine ...\NSP.exe      writes nsp-args, nsp-cwd and then nsp-env, prints a line,
 *                         then runs until a taskkill asks it to close (exit
 *                         code from nsp-exit-code, else 0) or a signal ends
 *                         it. Flags: nsp-exit-at-once (exit at once with that
 *                         file's code), ignore-close, ignore-force,
 *                         ignore-term (SIGTERM only leaves got-term behind).
 *   wine taskkill [/f] .. leaves close-request (force-request with /f).
 *   wine sc query ...     prints service-state, else a stopped service.
 *   wine net start|stop   leaves service-started; exit 0.
 *   wineserver ...        waits while wineserver-hang exists; exit 0.
 *   anything else         exits 0.
 *
 * With the flag start-server, NSP first starts the workspace's "server" as a
 * daemon: "wineserver --serve", which writes server-pid and runs until a
 * signal ends it, and a "wine --linger" beside it (linger-pid), which stands
 * for Wine's own programs that hang once their server is gone. Like Wine's,
 * "wineserver -k" ends both while the server runs, and nothing when it has
 * died.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static char state_dir[PATH_MAX + 16];

static const char *state_path(const char *name)
{
    static char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s", state_dir, name);
    return path;
}

static int exists(const char *name)
{
    return access(state_path(name), F_OK) == 0;
}

static void touch(const char *name)
{
    int fd = open(state_path(name), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

static int read_number(const char *name, int fallback)
{
    FILE *file = fopen(state_path(name), "r");
    int value = fallback;
    if (!file)
        return fallback;
    if (fscanf(file, "%d", &value) != 1)
        value = fallback;
    fclose(file);
    return value;
}

static void sleep_ms(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static void append_command(int argc, char **argv)
{
    char line[8192];
    size_t used = 0;
    line[0] = '\0';
    for (int i = 0; i < argc && used < sizeof line - 2; ++i) {
        const char *word = i == 0 ? basename(argv[0]) : argv[i];
        int written = snprintf(line + used, sizeof line - used, i == 0 ? "%s" : " %s", word);
        if (written < 0)
            break;
        used += (size_t)written;
    }
    if (used > sizeof line - 2)
        used = sizeof line - 2;
    line[used++] = '\n';
    int fd = open(state_path("commands.log"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, used);
        (void)ignored;
        close(fd);
    }
}

static void write_lines(const char *name, char **lines, int count)
{
    FILE *file = fopen(state_path(name), "w");
    if (!file)
        return;
    for (int i = 0; count < 0 ? lines[i] != NULL : i < count; ++i)
        fprintf(file, "%s\n", lines[i]);
    fclose(file);
}

static void note_term(int signal_number)
{
    (void)signal_number;
    int fd = open(state_path("got-term"), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

static char bin_dir[PATH_MAX];

static pid_t read_pid(const char *name)
{
    return (pid_t)read_number(name, 0);
}

/* Whether `pid` still runs one of the stand-in's programs. */
static int runs_stand_in(pid_t pid)
{
    char link[64], target[PATH_MAX];
    if (pid <= 0)
        return 0;
    snprintf(link, sizeof link, "/proc/%d/exe", (int)pid);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return 0;
    target[length] = '\0';
    return strcmp(dirname(target), bin_dir) == 0;
}

static void record_pid(const char *name)
{
    FILE *file = fopen(state_path(name), "w");
    if (file) {
        fprintf(file, "%d\n", (int)getpid());
        fclose(file);
    }
}

/* Runs `program` from the bin folder with one argument, detached as a daemon is. */
static void start_daemon(const char *program, const char *argument)
{
    pid_t first = fork();
    if (first == 0) {
        setsid();
        if (fork() == 0) {
            char path[PATH_MAX + 32];
            snprintf(path, sizeof path, "%s/%s", bin_dir, program);
            execl(path, program, argument, (char *)NULL);
            _exit(127);
        }
        _exit(0);
    }
    if (first > 0)
        waitpid(first, NULL, 0);
}

static _Noreturn void run_until_signalled(const char *pid_file)
{
    record_pid(pid_file);
    for (;;)
        pause();
}

static int run_nsp(int argc, char **argv)
{
    if (exists("start-server")) {
        start_daemon("wineserver", "--serve");
        start_daemon("wine", "--linger");
    }
    write_lines("nsp-args", argv + 1, argc - 1);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) {
        char *lines[] = {cwd};
        write_lines("nsp-cwd", lines, 1);
    }
    /* Last and whole at once: tests wait for this file. */
    write_lines("nsp-env.part", environ, -1);
    char env_path[PATH_MAX + 64];
    snprintf(env_path, sizeof env_path, "%s", state_path("nsp-env"));
    rename(state_path("nsp-env.part"), env_path);
    if (exists("nsp-exit-at-once"))
        return read_number("nsp-exit-at-once", 0);
    if (exists("ignore-term"))
        signal(SIGTERM, note_term);
    printf("stand-in NSP running\n");
    fflush(stdout);
    for (;;) {
        if (exists("close-request") && !exists("ignore-close")) {
            unlink(state_path("close-request"));
            return read_number("nsp-exit-code", 0);
        }
        if (exists("force-request") && !exists("ignore-force")) {
            unlink(state_path("force-request"));
            return read_number("nsp-exit-code", 0);
        }
        sleep_ms(20);
    }
}

int main(int argc, char **argv)
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 70;
    self[length] = '\0';
    snprintf(bin_dir, sizeof bin_dir, "%s", dirname(self));
    snprintf(state_dir, sizeof state_dir, "%s/../state", bin_dir);
    append_command(argc, argv);

    const char *program = basename(argv[0]);
    if (strcmp(program, "wineserver") == 0) {
        if (argc > 1 && strcmp(argv[1], "--serve") == 0)
            run_until_signalled("server-pid");
        if (argc > 1 && strcmp(argv[1], "-k") == 0 && runs_stand_in(read_pid("server-pid"))) {
            kill(read_pid("server-pid"), SIGTERM);
            if (runs_stand_in(read_pid("linger-pid")))
                kill(read_pid("linger-pid"), SIGTERM);
        }
        while (exists("wineserver-hang"))
            sleep_ms(20);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--linger") == 0)
        run_until_signalled("linger-pid");
    if (argc < 2)
        return 0;
    const char *command = argv[1];
    size_t command_length = strlen(command);
    if (command_length >= 7 && strcasecmp(command + command_length - 7, "NSP.exe") == 0)
        return run_nsp(argc, argv);
    if (strcasecmp(command, "taskkill") == 0) {
        int forced = 0;
        for (int i = 2; i < argc; ++i)
            forced |= strcasecmp(argv[i], "/f") == 0;
        touch(forced ? "force-request" : "close-request");
        return 0;
    }
    if (strcasecmp(command, "sc") == 0) {
        FILE *file = fopen(state_path("service-state"), "r");
        if (!file) {
            printf("SERVICE_NAME: NexusUpdaterAWS\n        STATE              : 1  STOPPED\n");
            return 0;
        }
        char buffer[512];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
            fwrite(buffer, 1, count, stdout);
        fclose(file);
        return 0;
    }
    if (strcasecmp(command, "net") == 0) {
        touch("service-started");
        return 0;
    }
    return 0;
}
