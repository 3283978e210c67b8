#pragma once
// Whether the host has joined an ECU's own Wi-Fi network and whether the ECU
// answers there. Combines the system's path changes with a 4-second poll,
// reads the Wi-Fi interfaces, decides when to probe the ECU, publishes the
// result as a WiFiECUStatus and keeps the Wi-Fi shim's state file current.
// Lives on the main thread; the interface reading and the probe run on the
// thread pool.
//
// Refreshes may overlap (a path change, the poll, a forced check). Each takes
// a generation when it begins, and one that ends after a newer refresh has
// published leaves the newer status alone.

#include "Foundation/Clock.h"
#include "Foundation/EngineConfig.h"
#include "WiFi/WiFiECUProber.h"
#include "WiFi/WiFiECUStatus.h"
#include "Foundation/WiFiInterfaceInspecting.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class LogStore;

class WiFiNetworkMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 4000;
    static constexpr int kProbeTimeoutMs = 200;
    static constexpr int kForcedProbeTimeoutMs = 400;
    static constexpr quint16 kDefaultECUPort = 54000;
    static inline const QString &kDefaultECUAddress = EngineConfig::kDefaultECUWiFiAddress;

    // What one probe is asked to do.
    struct ProbeRequest {
        QString targetIP;
        quint16 port = 0;
        int timeoutMs = 0;
        bool identifyModel = false;
        WiFiECUProber::ProbeSource source;
        bool operator==(const ProbeRequest &) const = default;
    };
    // Blocking; runs on the thread pool.
    using Prober = std::function<WiFiProbeOutcome(const ProbeRequest &)>;

    struct Options {
        QString ecuAddress = kDefaultECUAddress;
        quint16 ecuPort = kDefaultECUPort;
        std::shared_ptr<WiFiInterfaceInspecting> inspector; // the system's when empty
        Prober prober;                                      // WiFiECUProber::probe when empty
        std::shared_ptr<Clock> clock;                       // the system's when empty
    };

    // Status "Not on an ECU network", always-expose off, no callbacks, not
    // started.
    WiFiNetworkMonitor(EngineConfig config, std::shared_ptr<LogStore> logStore);
    WiFiNetworkMonitor(EngineConfig config, std::shared_ptr<LogStore> logStore, Options options);
    ~WiFiNetworkMonitor() override;

    // Watches path changes, refreshes once at once and polls every 4 s.
    // Nothing when already started.
    void start();
    // Ends the watch and the poll; refreshes under way run to their end. A
    // stopped monitor may be started again.
    void stop();
    bool isStarted() const { return m_isStarted; }

    // One refresh. `allowProbe` lets it probe when the host is on the ECU's
    // subnet (or always-expose is on) and NSP is not connected; `forceProbe`
    // probes whenever an interface with an address exists. Never throws.
    QCoro::Task<void> refreshNow(bool allowProbe, bool forceProbe);

    // Rewrites the state file from the current interfaces, status and
    // always-expose setting; nothing without a workspace folder, and a
    // failure is left for the next sync.
    void syncStateFile();

    // The names of the latest snapshots; the system's Wi-Fi names before any.
    QStringList wifiInterfaceBSDNames() const;
    // Three lines for the support file.
    QStringList diagnosticsLines() const;

    const WiFiECUStatus &status() const { return m_status; }
    const QList<WiFiInterfaceSnapshot> &lastInterfaces() const { return m_lastInterfaces; }
    QString stateFilePath() const;

    bool alwaysExposeAdapter() const { return m_alwaysExposeAdapter; }
    void setAlwaysExposeAdapter(bool alwaysExpose) { m_alwaysExposeAdapter = alwaysExpose; }
    // Whether NSP runs and is connected to the ECU; asked at every refresh.
    void setIsNSPActivelyConnectedProvider(std::function<bool()> provider)
    {
        m_isNSPActivelyConnectedProvider = std::move(provider);
    }
    // Called on the main thread with every new status that differs from the
    // one before.
    void setOnStatusChange(std::function<void(const WiFiECUStatus &)> handler)
    {
        m_onStatusChange = std::move(handler);
    }

private:
    struct Decision;

    bool isNSPActive() const;
    Decision decide(const QList<WiFiInterfaceSnapshot> &snapshots, bool allowProbe, bool forceProbe,
                    bool nspActive) const;
    // The status of a refresh with generation `generation`, unless a newer
    // refresh has published already; none keeps the status as it is.
    void publish(quint64 generation, const std::optional<WiFiECUStatus> &next);
    void updateStatus(const WiFiECUStatus &next);
    void startRefresh(bool allowProbe, bool forceProbe);
    bool pollShouldRefresh() const;
    static QCoro::Task<void> pollLoop(QPointer<WiFiNetworkMonitor> monitor, std::shared_ptr<Clock> clock,
                                      CancellationToken token);

    EngineConfig m_config;
    std::shared_ptr<LogStore> m_logStore;
    QString m_ecuAddress;
    quint16 m_ecuPort;
    std::shared_ptr<WiFiInterfaceInspecting> m_inspector;
    Prober m_prober;
    std::shared_ptr<Clock> m_clock;

    bool m_isStarted = false;
    std::unique_ptr<WiFiPathWatch> m_pathWatch;
    std::optional<CancellationToken> m_pollToken;
    QList<WiFiInterfaceSnapshot> m_lastInterfaces;
    WiFiECUStatus m_status;
    bool m_alwaysExposeAdapter = false;
    // The last write of the state file failed (and was logged).
    bool m_stateFileWriteFailing = false;
    std::function<bool()> m_isNSPActivelyConnectedProvider;
    std::function<void(const WiFiECUStatus &)> m_onStatusChange;

    quint64 m_lastRefreshGeneration = 0;
    quint64 m_interfacesGeneration = 0;
    quint64 m_statusGeneration = 0;
};
