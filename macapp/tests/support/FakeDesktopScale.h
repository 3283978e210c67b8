#pragma once
// A DesktopScale for tests: answers the scale it was given (none: no
// display) and counts how often it was asked.

#include "Foundation/DesktopScale.h"

#include <atomic>

class FakeDesktopScale final : public DesktopScale {
public:
    explicit FakeDesktopScale(std::optional<double> scale) : m_scale(scale) {}

    std::optional<DesktopScaleReading> read() const override
    {
        ++m_reads;
        if (!m_scale)
            return std::nullopt;
        return DesktopScaleReading{*m_scale, QStringLiteral("test desktop at %1").arg(*m_scale)};
    }

    int reads() const { return m_reads; }

private:
    std::optional<double> m_scale;
    mutable std::atomic<int> m_reads = 0;
};
