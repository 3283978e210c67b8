#pragma once
// What the background managers take from outside besides the configuration:
// the clock of every wait (virtual in tests) and the sleep inhibitor.

#include "Foundation/Clock.h"
#include "Foundation/SleepInhibitor.h"

#include <memory>

struct BackgroundWorkOptions {
    std::shared_ptr<Clock> clock = Clock::system();
    std::shared_ptr<SleepInhibitor> sleepInhibitor;
};
