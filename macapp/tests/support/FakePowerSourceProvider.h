#pragma once
// A power-source reader for tests: the test sets the reading and counts the
// readings taken.

#include "Foundation/PowerSourceMonitor.h"

#include <atomic>
#include <memory>

class FakePowerSourceProvider final : public PowerSourceProviding {
public:
    explicit FakePowerSourceProvider(PowerSource source = PowerSource::ac) : m_source(source) {}

    PowerSource currentPowerSource() override
    {
        ++m_readings;
        return m_source.load();
    }

    void setSource(PowerSource source) { m_source = source; }
    int readings() const { return m_readings; }

private:
    std::atomic<PowerSource> m_source;
    std::atomic<int> m_readings{0};
};
