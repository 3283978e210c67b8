#pragma once
// Moves a ManualClock to its next sleeper whenever somebody sleeps on it, so
// a schedule on the clock is seen exactly and a test does not sit through it.
// Whatever is not a sleep (a child process, a socket) gets the event loop's
// turns in between.

#include "Foundation/Clock.h"

#include <QTimer>

namespace testsupport {

class ClockDriver {
public:
    explicit ClockDriver(ManualClock &clock)
    {
        QObject::connect(&m_timer, &QTimer::timeout, &clock, [&clock] {
            if (clock.pendingSleepers() > 0)
                clock.advanceToNextSleeper();
        });
        m_timer.start(1);
    }

private:
    QTimer m_timer;
};

} // namespace testsupport
