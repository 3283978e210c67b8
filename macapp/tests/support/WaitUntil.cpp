#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace testsupport {

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

void turnEventLoop(int milliseconds)
{
    waitUntil([] { return false; }, milliseconds);
}

} // namespace testsupport
