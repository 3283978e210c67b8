#pragma once
// A Wi-Fi monitor over a fake interface inspector and a fake prober, in a
// temporary application-support folder, on a manual clock.

#include "Foundation/LogStore.h"
#include "support/FakeWiFiInterfaceInspector.h"
#include "WiFi/WiFiNetworkMonitor.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <ostream>
#include <mutex>
#include <thread>

// Answers every probe with the outcome the test chose for its time-out (a
// forced probe asks with 400 ms, a regular one with 200 ms), after an
// optional delay or once the test lets held probes go, and keeps every request.
class FakeProber {
public:
    struct Answer {
        WiFiProbeOutcome outcome;
        int delayMs = 0;
    };

    void answer(WiFiProbeOutcome outcome, int delayMs = 0)
    {
        const std::lock_guard lock(m_mutex);
        m_regular = m_forced = {outcome, delayMs};
    }
    void answerByTimeout(Answer regular, Answer forced)
    {
        const std::lock_guard lock(m_mutex);
        m_regular = regular;
        m_forced = forced;
    }
    QList<WiFiNetworkMonitor::ProbeRequest> requests() const
    {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Probes from now on wait until release().
    void hold()
    {
        const std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_released.notify_all();
    }

    WiFiProbeOutcome probe(const WiFiNetworkMonitor::ProbeRequest &request)
    {
        Answer answer;
        {
            std::unique_lock lock(m_mutex);
            m_requests.append(request);
            answer = request.timeoutMs == WiFiNetworkMonitor::kForcedProbeTimeoutMs ? m_forced : m_regular;
            m_released.wait(lock, [this] { return !m_held; });
        }
        if (answer.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
        return answer.outcome;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    Answer m_regular;
    Answer m_forced;
    QList<WiFiNetworkMonitor::ProbeRequest> m_requests;
};

struct MonitorHarness {
    explicit MonitorHarness(bool withWorkspace = true)
    {
        if (withWorkspace)
            temp.makeDir(QStringLiteral("appsupport/prefix"));
        WiFiNetworkMonitor::Options options;
        options.inspector = inspector;
        options.prober = [prober = prober](const WiFiNetworkMonitor::ProbeRequest &request) {
            return prober->probe(request);
        };
        options.clock = clock;
        monitor = std::make_unique<WiFiNetworkMonitor>(config, logStore, options);
        monitor->setIsNSPActivelyConnectedProvider([this] { return nspActive; });
        monitor->setOnStatusChange([this](const WiFiECUStatus &status) { published.append(status); });
    }
    // A probe a failed test left held must not keep its pool thread for ever.
    ~MonitorHarness() { prober->release(); }

    QString stateFile() const { return monitor->stateFilePath(); }
    QString appLog() const { return QString::fromUtf8(TempDir::readFile(temp.filePath(QStringLiteral("logs/app.log")))); }

    TempDir temp;
    EngineConfig config{EngineConfig::fieldsUnder(temp.path())};
    std::shared_ptr<LogStore> logStore = std::make_shared<LogStore>(temp.filePath(QStringLiteral("logs")));
    std::shared_ptr<FakeWiFiInterfaceInspector> inspector = std::make_shared<FakeWiFiInterfaceInspector>();
    std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<WiFiNetworkMonitor> monitor;
    bool nspActive = false;
    QList<WiFiECUStatus> published;
};

using testsupport::waitUntil;

// A failed comparison shows the status as the user would read it, with the
// round-trip time that tells two answering statuses apart.
inline void PrintTo(const WiFiECUStatus &status, std::ostream *os)
{
    *os << status.displayText().toStdString();
    if (const auto *answering = std::get_if<WiFiECUStatus::ECUAnswering>(&status.value))
        *os << " [" << answering->localIP.toStdString() << ", " << answering->rttMs << " ms]";
}

inline WiFiInterfaceSnapshot snapshot(const QString &name, const QString &address, const QString &netmask,
                                      bool isUp = true, std::optional<QString> ssid = std::nullopt)
{
    WiFiInterfaceSnapshot result;
    result.bsdName = name;
    result.ssid = std::move(ssid);
    if (!address.isEmpty())
        result.ipv4Addresses.append({address, netmask});
    result.isUp = isUp;
    return result;
}
