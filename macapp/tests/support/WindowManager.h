#pragma once
// openbox on a test's own X display, so that windows are placed, activated
// and closed as on a desktop. Stops when the object goes away.

#include <QProcess>
#include <QString>
#include <QStringList>

class WindowManager {
public:
    WindowManager() = default;
    ~WindowManager();
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;

    // Runs openbox on `display` with this process's environment, less the
    // variables named in `withoutVariables`, and waits until it manages
    // windows; false when it does not within 15 s.
    bool start(const QString &display, const QStringList &withoutVariables = {});

private:
    QProcess m_process;
};
