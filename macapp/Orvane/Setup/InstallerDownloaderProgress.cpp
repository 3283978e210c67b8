/*
 * Measures the transfer rate and words the status line. An update can take a rate sample and can
 * send a report, each on its own interval, so consecutive reports may carry the same rate. The
 * text is built from the reported values alone.
 */
#include "Setup/InstallerDownloaderProgress.h"

#include "Foundation/NumberFormatting.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kProgressIntervalSeconds = 0.25;
constexpr double kRateSampleSeconds = 0.4;
constexpr double kRateWeight = 0.3;

double roundHalfAway(double value)
{
    return std::round(value);
}

} // namespace

DownloadProgressMeter::DownloadProgressMeter(std::function<void(DownloadProgress)> onProgress)
    : m_onProgress(std::move(onProgress))
{
    m_clock.start();
}

void DownloadProgressMeter::update(qint64 written, qint64 expected)
{
    // The added second keeps now above 0, which marks "no sample yet", and lets the first update
    // pass the report throttle.
    const double now = static_cast<double>(m_clock.nsecsElapsed()) / 1e9 + 1.0;
    if (m_lastSampleTime == 0) {
        m_lastSampleTime = now;
        m_lastSampleBytes = written;
    } else if (now - m_lastSampleTime >= kRateSampleSeconds) {
        // A byte count that falls back counts as no progress, not as a negative rate.
        const double delta = static_cast<double>(std::max<qint64>(written - m_lastSampleBytes, 0));
        const double rate = delta / (now - m_lastSampleTime);
        // With 2 MB/s so far, a sample of 4 MB/s gives 0.3 * 4 + 0.7 * 2 = 2.6 MB/s. Until a first
        // positive sample the rate stays unset.
        if (m_smoothed)
            m_smoothed = kRateWeight * rate + (1 - kRateWeight) * *m_smoothed;
        else if (rate > 0)
            m_smoothed = rate;
        m_lastSampleTime = now;
        m_lastSampleBytes = written;
    }
    if (now - m_lastReportedTime >= kProgressIntervalSeconds || written == expected) {
        m_lastReportedTime = now;
        if (m_onProgress)
            m_onProgress(DownloadProgress{written, expected, m_smoothed});
    }
}

QString DownloadProgress::formattedStatus() const
{
    QStringList parts;
    if (totalBytesExpected < 1)
        parts << QStringLiteral("Downloading ") + formatFileSizeMBGB(bytesWritten);
    else
        parts << formatFileSizeMBGB(bytesWritten) + QStringLiteral(" of ") + formatFileSizeMBGB(totalBytesExpected);
    // 50,000 B/s shows as "50 KB/s" and 100,000 as "0.1 MB/s"; under 10,000 the rate is left out.
    if (bytesPerSecond && *bytesPerSecond >= 10'000) {
        const double megabytes = *bytesPerSecond / 1e6;
        parts << (megabytes >= 0.1 ? printfFixed(megabytes, 1) + QStringLiteral(" MB/s")
                                   : printfFixed(*bytesPerSecond / 1e3, 0) + QStringLiteral(" KB/s"));
    }
    // An unknown total fails the middle test, so no time is shown and nothing is estimated from
    // it.
    if (bytesPerSecond && bytesWritten < totalBytesExpected && *bytesPerSecond >= 1024)
        parts << formatETA(static_cast<double>(totalBytesExpected - bytesWritten) / *bytesPerSecond);
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString DownloadProgress::formatETA(double seconds)
{
    const double s = roundHalfAway(seconds);
    if (s <= 44)
        return QStringLiteral("less than 1 min left");
    // 89 seconds round to 1 minute, 90 seconds to 2.
    const double minutes = roundHalfAway(s / 60.0);
    if (minutes <= 1)
        return QStringLiteral("about 1 min left");
    return QStringLiteral("about %1 min left").arg(static_cast<qint64>(minutes));
}
