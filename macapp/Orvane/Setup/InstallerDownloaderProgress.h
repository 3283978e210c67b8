#pragma once
// Progress bookkeeping of one transfer attempt: the smoothed rate and the
// report throttle behind each DownloadProgress the caller receives.

#include "Setup/InstallerDownloader.h"

#include <QElapsedTimer>

#include <functional>
#include <optional>

// Rate samples and the report throttle run on a monotonic clock, so a
// changed wall clock cannot distort either.
class DownloadProgressMeter {
public:
    explicit DownloadProgressMeter(std::function<void(DownloadProgress)> onProgress);

    // Takes the bytes written so far and the expected total (0 when unknown)
    // and reports when a quarter second has passed or the total is reached.
    void update(qint64 written, qint64 expected);

private:
    std::function<void(DownloadProgress)> m_onProgress;
    QElapsedTimer m_clock;
    double m_lastReportedTime = 0;
    double m_lastSampleTime = 0;
    qint64 m_lastSampleBytes = 0;
    std::optional<double> m_smoothed;
};
