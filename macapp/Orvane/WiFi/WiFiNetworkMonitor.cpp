/*
 * Each refresh reads the interfaces on the thread pool, lets decide() choose whether and through
 * which interface to probe, probes on the pool again, and hands the result to publish(). Path
 * changes, the poll loop and direct calls all go through refreshNow(), and generation counters
 * settle which of several overlapping refreshes counts. Any accepted result rewrites the state
 * file when its text differs, while the status handler and the log hear of changed statuses only.
 * The coroutines hold the monitor weakly and must check it after each wait before touching a
 * member.
 */
#include "WiFi/WiFiNetworkMonitor.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/Errors.h"
#include "Foundation/FileOperations.h"
#include "Foundation/LogStore.h"
#include "WiFi/HaltechWiFiProtocol.h"
#include "WiFi/WiFiStateFileWriter.h"

#include <QFileInfo>

#include <utility>

namespace {

const QString kAppLog = QStringLiteral("app.log");

// An interface and one of its addresses, as a refresh picked them.
struct InterfaceAddress {
    // Points into the snapshot list that was searched, so that list must outlive this value;
    // refreshNow() keeps it as a local across the probe.
    const WiFiInterfaceSnapshot *snapshot = nullptr;
    QString address;
};

// The first snapshot with an IPv4 address on the ECU's subnet (up or not).
std::optional<InterfaceAddress> subnetMatch(const QList<WiFiInterfaceSnapshot> &snapshots, const QString &ecuAddress)
{
    using HaltechWiFiProtocol::parseIPv4HostOrder;
    const std::optional<quint32> target = parseIPv4HostOrder(ecuAddress);
    // Without a usable target no subnet can be compared, so nothing matches.
    if (!target || *target == 0)
        return std::nullopt;
    for (const WiFiInterfaceSnapshot &snapshot : snapshots) {
        for (const WiFiIPv4Address &pair : snapshot.ipv4Addresses) {
            const std::optional<quint32> address = parseIPv4HostOrder(pair.address);
            const std::optional<quint32> netmask = parseIPv4HostOrder(pair.netmask);
            // A zero netmask would clear every differing bit below and make any address match.
            if (!address || !netmask || *address == 0 || *netmask == 0)
                continue;
            // XOR leaves the differing bits and the mask keeps those of the network part. With a
            // 24-bit mask, last octets 2 and 1 give 3, which the mask clears, so they match; third
            // octets 4 and 5 give 1, which stays, so they do not.
            if (((*address ^ *target) & *netmask) == 0)
                return InterfaceAddress{&snapshot, pair.address};
        }
    }
    return std::nullopt;
}

// The fallback when no address shares the ECU's subnet. Unlike subnetMatch() it requires the
// interface to be up.
std::optional<InterfaceAddress> firstUsableInterface(const QList<WiFiInterfaceSnapshot> &snapshots)
{
    for (const WiFiInterfaceSnapshot &snapshot : snapshots) {
        if (snapshot.isUp && !snapshot.ipv4Addresses.isEmpty())
            return InterfaceAddress{&snapshot, snapshot.ipv4Addresses.first().address};
    }
    return std::nullopt;
}

// Pass the subnet match here, not the fallback candidate: an address on some other network does
// not mean the host has joined the ECU's.
WiFiECUStatus joinedOrNotOnNetwork(const std::optional<InterfaceAddress> &match)
{
    if (!match)
        return {WiFiECUStatus::NotOnECUNetwork{}};
    return {WiFiECUStatus::JoinedWaitingForECU{match->snapshot->ssid, match->address, match->snapshot->bsdName}};
}

QString snapshotDiagnostics(const WiFiInterfaceSnapshot &snapshot)
{
    QStringList pairs;
    for (const WiFiIPv4Address &pair : snapshot.ipv4Addresses)
        pairs.append(pair.address + QLatin1Char('/') + pair.netmask);
    return snapshot.bsdName + QStringLiteral("(up=") +
           (snapshot.isUp ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", ssid=") +
           snapshot.ssid.value_or(QStringLiteral("hidden")) + QStringLiteral(", ipv4=[") +
           pairs.join(QStringLiteral(", ")) + QStringLiteral("])");
}

WiFiProbeOutcome systemProbe(const WiFiNetworkMonitor::ProbeRequest &request)
{
    return WiFiECUProber::probe(request.targetIP, request.port, request.timeoutMs, request.identifyModel,
                                request.source);
}

} // namespace

// The match is kept apart from the candidate because a probe may go out through a fallback
// interface, and if it fails the status must still come from the match alone.
struct WiFiNetworkMonitor::Decision {
    std::optional<InterfaceAddress> subnetMatch;
    std::optional<InterfaceAddress> candidate;
    bool probe = false;
};

WiFiNetworkMonitor::WiFiNetworkMonitor(EngineConfig config, std::shared_ptr<LogStore> logStore)
    : WiFiNetworkMonitor(std::move(config), std::move(logStore), Options())
{
}

WiFiNetworkMonitor::WiFiNetworkMonitor(EngineConfig config, std::shared_ptr<LogStore> logStore, Options options)
    : m_config(std::move(config)), m_logStore(std::move(logStore)), m_ecuAddress(std::move(options.ecuAddress)),
      m_ecuPort(options.ecuPort), m_inspector(std::move(options.inspector)), m_prober(std::move(options.prober)),
      m_clock(std::move(options.clock))
{
    // Calling an empty std::function throws, so the default is settled once here.
    if (!m_prober)
        m_prober = &systemProbe;
    if (!m_clock)
        m_clock = Clock::system();
}

WiFiNetworkMonitor::~WiFiNetworkMonitor()
{
    stop();
}

void WiFiNetworkMonitor::start()
{
    if (m_isStarted)
        return;
    m_isStarted = true;
    const QPointer<WiFiNetworkMonitor> self(this);
    m_pathWatch = m_inspector->watchPathChanges([self] {
        if (self)
            self->startRefresh(true, false);
    });
    // The watch is registered before this first refresh, so a change that arrives while it runs
    // starts another one.
    startRefresh(true, false);
    // Each start needs a fresh token, as stop() cancels the previous one and an older loop may
    // still hold it.
    m_pollToken = CancellationToken();
    auto poll = pollLoop(self, m_clock, *m_pollToken);
    Q_UNUSED(poll);
}

// The token reaches only the poll loop. A refresh already waiting can still publish and call the
// status handler after this returns.
void WiFiNetworkMonitor::stop()
{
    m_isStarted = false;
    if (m_pollToken) {
        m_pollToken->cancel();
        m_pollToken.reset();
    }
    m_pathWatch.reset();
}

void WiFiNetworkMonitor::startRefresh(bool allowProbe, bool forceProbe)
{
    // Runs on by itself; it holds the monitor weakly.
    auto refresh = refreshNow(allowProbe, forceProbe);
    Q_UNUSED(refresh);
}

QCoro::Task<void> WiFiNetworkMonitor::refreshNow(bool allowProbe, bool forceProbe)
{
    // `this` may be gone at every resumption; only the frame's locals are safe
    // until `self` says otherwise.
    const QPointer<WiFiNetworkMonitor> self(this);
    // Taken before the first wait, so refreshes rank by when they began, not by when they finish.
    const quint64 generation = ++m_lastRefreshGeneration;

    // The task holds its own reference to the inspector, which therefore outlives a monitor
    // destroyed during the read.
    auto readSnapshots = [inspector = m_inspector] { return inspector->currentWiFiSnapshots(); };
    const QList<WiFiInterfaceSnapshot> snapshots =
        co_await runInBackground<QList<WiFiInterfaceSnapshot>>(std::move(readSnapshots));
    if (!self)
        co_return;
    // Interfaces have their own counter because they are stored before the probe: a newer refresh
    // may have delivered its list while its status is still pending.
    if (generation > m_interfacesGeneration) {
        m_interfacesGeneration = generation;
        m_lastInterfaces = snapshots;
    }

    // Asked once, so the decision and identifyModel below rest on the same answer.
    const bool nspActive = isNSPActive();
    const Decision decision = decide(snapshots, allowProbe, forceProbe, nspActive);
    if (!decision.probe) {
        // No probe ran, so nothing contradicts an earlier answer while the host is still on the
        // subnet. The status stays, but the state file is synced.
        if (decision.subnetMatch && m_status.isECUAnswering())
            publish(generation, std::nullopt);
        else
            publish(generation, joinedOrNotOnNetwork(decision.subnetMatch));
        co_return;
    }

    // decide() sets `probe` only with a candidate, so the optional holds a value here.
    const InterfaceAddress candidate = *decision.candidate;
    ProbeRequest request;
    request.targetIP = m_ecuAddress;
    request.port = m_ecuPort;
    request.timeoutMs = forceProbe ? kForcedProbeTimeoutMs : kProbeTimeoutMs;
    // False only for a forced probe, since decide() lets no other probe through while NSP is
    // connected.
    request.identifyModel = !nspActive;
    request.source = {candidate.address, candidate.snapshot->bsdName};
    auto runProbe = [prober = m_prober, request] { return prober(request); };
    const WiFiProbeOutcome outcome = co_await runInBackground<WiFiProbeOutcome>(std::move(runProbe));
    if (!self)
        co_return;

    if (const auto *answering = std::get_if<WiFiProbeOutcome::Answering>(&outcome.value)) {
        publish(generation, WiFiECUStatus{WiFiECUStatus::ECUAnswering{candidate.snapshot->ssid, candidate.address,
                                                                      answering->modelName, answering->uidHex,
                                                                      answering->rttMs}});
    } else if (std::holds_alternative<WiFiProbeOutcome::LocalNetworkDenied>(outcome.value)) {
        publish(generation, WiFiECUStatus{WiFiECUStatus::BlockedByLocalNetwork{candidate.snapshot->bsdName,
                                                                               candidate.address}});
    } else {
        // One unanswered probe is enough to replace an answering status.
        publish(generation, joinedOrNotOnNetwork(decision.subnetMatch));
    }
}

bool WiFiNetworkMonitor::isNSPActive() const
{
    return m_isNSPActivelyConnectedProvider && m_isNSPActivelyConnectedProvider();
}

// A forced probe needs only a candidate; an ordinary one also needs NSP idle and either a subnet
// match or always-expose. With a fallback interface alone and always-expose off, allowProbe gives
// no probe but forceProbe does.
WiFiNetworkMonitor::Decision WiFiNetworkMonitor::decide(const QList<WiFiInterfaceSnapshot> &snapshots,
                                                        bool allowProbe, bool forceProbe, bool nspActive) const
{
    Decision decision;
    decision.subnetMatch = subnetMatch(snapshots, m_ecuAddress);
    decision.candidate = decision.subnetMatch ? decision.subnetMatch : firstUsableInterface(snapshots);
    decision.probe = decision.candidate &&
                     (forceProbe ||
                      (allowProbe && !nspActive && (decision.subnetMatch || m_alwaysExposeAdapter)));
    return decision;
}

void WiFiNetworkMonitor::publish(quint64 generation, const std::optional<WiFiECUStatus> &next)
{
    // If refresh 6 publishes before refresh 5, the counter is 6 and 5 is dropped, its file sync
    // included.
    if (generation <= m_statusGeneration)
        return;
    m_statusGeneration = generation;
    if (next)
        updateStatus(*next);
    else
        syncStateFile();
}

void WiFiNetworkMonitor::updateStatus(const WiFiECUStatus &next)
{
    // The round-trip time is compared too: answers at 1.2 and 1.3 ms differ, so both reach the
    // handler and the log.
    const bool changed = !(next == m_status);
    m_status = next;
    // Synced even for an equal status, because the interface names or the always-expose setting
    // may have changed.
    syncStateFile();
    if (!changed)
        return;
    // The owner's handler may end this monitor, so the log line uses copies.
    const WiFiECUStatus published = m_status;
    const std::shared_ptr<LogStore> logStore = m_logStore;
    // No member may be used after this call, and the callers up to refreshNow() likewise end once
    // it returns.
    if (m_onStatusChange)
        m_onStatusChange(published);
    if (logStore)
        logStore->log(QStringLiteral("ECU Wi-Fi status -> ") + published.displayText(), kAppLog);
}

void WiFiNetworkMonitor::syncStateFile()
{
    const QString prefix = m_config.prefixDirectory();
    // A missing workspace folder is not created and not reported.
    if (!QFileInfo(prefix).isDir())
        return;
    const WiFiStateFileWriter::Mode mode =
        m_alwaysExposeAdapter ? WiFiStateFileWriter::Mode::always : WiFiStateFileWriter::Mode::automatic;
    const QString text =
        WiFiStateFileWriter::render(wifiInterfaceBSDNames(), m_ecuAddress, mode, m_status.isECUAnswering(), false);
    // Each write is flushed to the disk, which takes milliseconds on a busy
    // one; the controller's construction syncs too, so the same text is not
    // written again.
    if (readUtf8File(WiFiStateFileWriter::stateFilePath(prefix)) == text)
        return;
    // A failed write is tried again at the next sync; it is logged once
    // until a write succeeds again, as a full disk would fail every poll.
    try {
        WiFiStateFileWriter::writeAtomically(prefix, text);
        m_stateFileWriteFailing = false;
    } catch (const FileSystemError &error) {
        // The exchange returns the previous flag: three failures in a row give false, true, true,
        // so only the first is logged.
        if (!std::exchange(m_stateFileWriteFailing, true) && m_logStore)
            m_logStore->log(QStringLiteral("Wi-Fi state file not written: ") + error.logDescription(), kAppLog);
    }
}

QString WiFiNetworkMonitor::stateFilePath() const
{
    return WiFiStateFileWriter::stateFilePath(m_config.prefixDirectory());
}

// The inspector is asked whenever the stored list is empty, so the state file can name interfaces
// before the first refresh has finished.
QStringList WiFiNetworkMonitor::wifiInterfaceBSDNames() const
{
    if (m_lastInterfaces.isEmpty())
        return m_inspector->wifiBSDInterfaceNames();
    QStringList names;
    for (const WiFiInterfaceSnapshot &snapshot : m_lastInterfaces)
        names.append(snapshot.bsdName);
    return names;
}

QStringList WiFiNetworkMonitor::diagnosticsLines() const
{
    QStringList interfaces;
    for (const WiFiInterfaceSnapshot &snapshot : m_lastInterfaces)
        interfaces.append(snapshotDiagnostics(snapshot));
    return {
        QStringLiteral("ECU Wi-Fi status: ") + m_status.displayText(),
        QStringLiteral("ECU Wi-Fi always expose: ") +
            (m_alwaysExposeAdapter ? QStringLiteral("true") : QStringLiteral("false")),
        QStringLiteral("Computer Wi-Fi interfaces: ") +
            (interfaces.isEmpty() ? QStringLiteral("none") : interfaces.join(QStringLiteral("; "))),
    };
}

// While off the ECU's network with always-expose off, ticks read nothing, and leaving that state
// takes a path change or a direct refresh.
bool WiFiNetworkMonitor::pollShouldRefresh() const
{
    return !isNSPActive() && (!m_status.isNotOnECUNetwork() || m_alwaysExposeAdapter);
}

// Static with by-value parameters, which live in the coroutine frame, so the loop can outlast the
// monitor and still test for it.
QCoro::Task<void> WiFiNetworkMonitor::pollLoop(QPointer<WiFiNetworkMonitor> monitor, std::shared_ptr<Clock> clock,
                                               CancellationToken token)
{
    for (;;) {
        if (token.isCancelled())
            co_return;
        try {
            co_await clock->sleep(std::chrono::milliseconds(kPollIntervalMs), token);
        } catch (const CancelledError &) {
            co_return;
        }
        // The sleep may have outlasted the monitor or a stop(), so both are checked before the
        // pointer is used.
        if (token.isCancelled() || !monitor)
            co_return;
        if (monitor->pollShouldRefresh()) {
            auto refresh = monitor->refreshNow(true, false);
            // Waiting here keeps this loop's refreshes from overlapping: one that takes 200 ms
            // puts the ticks about 4200 ms apart.
            co_await std::move(refresh);
        }
    }
}
