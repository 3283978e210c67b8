#pragma once
// Keeps the workspace's wineserver up while the host's own work needs it
// warm: the keep-alive program runs under the server with its standard
// input on a pipe that only this object holds open (WineRunner::
// holdWineserver starts it).
//
// The program is a client of the server, not the server itself: when the
// hold is released the pipe closes, the program ends, and Wine stops the
// server once no other program of the workspace uses it. So a release never
// ends a server that something else holds (the background keep-alive, an
// NSP session, the updater tool), and the hold never stops, replaces or
// claims a server that another instance started (".wineserver-owner" is
// left alone). A server kept up with "wineserver -p" instead would outlive
// every client and could only be ended by "wineserver -k", which takes
// every other program down with it.

#include <QString>

#include <memory>

class ChildPipe;
class ChildProcess;
class LogStore;

class WineserverHold {
public:
    // Takes over a started keep-alive program and the write end of its input.
    WineserverHold(const std::shared_ptr<ChildProcess> &process, std::shared_ptr<ChildPipe> input,
                   std::shared_ptr<LogStore> logStore, QString logFile);
    // Releases the hold.
    ~WineserverHold();
    WineserverHold(const WineserverHold &) = delete;
    WineserverHold &operator=(const WineserverHold &) = delete;

    // Closes the program's input; later calls do nothing. The program ends
    // by itself once its own start is through (a program still starting
    // waits for the workspace's services like any other); one that is still
    // there after kReleaseGraceMs is terminated, then killed. Returns at
    // once: nothing here waits for the program or the server.
    void release();
    bool isReleased() const { return m_released; }
    // The program's process id (the Wine loader running it).
    qint32 pid() const { return m_pid; }

    // How long a released program may take to end by itself: its start on
    // a loaded machine, through the workspace's services, can take seconds.
    static constexpr int kReleaseGraceMs = 30000;
    static constexpr int kTerminateGraceMs = 1000;

private:
    // The process keeps itself until it is reaped; the hold only looks.
    std::weak_ptr<ChildProcess> m_process;
    std::shared_ptr<ChildPipe> m_input;
    std::shared_ptr<LogStore> m_logStore;
    QString m_logFile;
    qint32 m_pid = -1;
    bool m_released = false;
};
