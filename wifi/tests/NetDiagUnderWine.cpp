// cvn-netdiag under real Wine. Its probe goes to a fake ECU: a UDP server of
// the test on 127.0.0.1 that answers the discovery datagram as each case
// needs, or stays silent. Its report is read once without the shim and once
// with the shim and Wine's own library beside it. Nothing changes the
// workspace, so the tool runs in the template.
#include "FakeECU.h"
#include "WiFiShimFolder.h"

#include "support/WineWorkspace.h"

#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

namespace {

using Library = WiFiShimFolder::Library;
using namespace std::chrono_literals;

const QByteArray kDiscoveryProbe = QByteArray::fromHex("000020A50101FE00");

// The stand-in ECU answers each datagram with `reply` after `delay`, or
// stays silent.
FakeECU::Responder replying(std::optional<QByteArray> reply, std::chrono::milliseconds delay = 0ms)
{
    return [reply = std::move(reply), delay](const QByteArray &) -> QList<FakeECUReply> {
        if (!reply)
            return {};
        std::this_thread::sleep_for(delay);
        return {{*reply}};
    };
}

QByteArray lastReceived(const FakeECU &ecu)
{
    const QList<FakeECURequest> requests = ecu.requests();
    return requests.isEmpty() ? QByteArray() : requests.last().bytes;
}

QString portOf(const FakeECU &ecu)
{
    return QString::number(ecu.port());
}

// A discovery reply: payload length, byte 3, part and parts, the checksum
// off by `checksumError`, then the payload.
QByteArray reply(int payloadLength, const QByteArray &payload, uint8_t byte3 = 0xA5, uint8_t part = 1,
                 uint8_t parts = 1, int checksumError = 0)
{
    QByteArray bytes;
    bytes.append(char(payloadLength >> 8)).append(char(payloadLength & 0xff)).append(char(0x20));
    bytes.append(char(byte3)).append(char(part)).append(char(parts));
    int sum = 55;
    for (char byte : bytes)
        sum += uint8_t(byte);
    bytes.append(char((sum + checksumError) & 0xff)).append(char(0));
    return bytes + payload;
}

QByteArray uid(int length)
{
    QByteArray bytes;
    for (int i = 0; i < length; i++)
        bytes.append(char(0xA0 + i));
    return bytes;
}

QString line(const QByteArray &output, const QString &start)
{
    for (const QByteArray &each : output.split('\n')) {
        if (each.startsWith(start.toUtf8()))
            return QString::fromUtf8(each);
    }
    return {};
}

class NetDiagUnderWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(WineWorkspace::templatePrefix() + "/system.reg"))
            << "no Wine workspace at " << WineWorkspace::templatePrefix().toStdString();
    }

    WiFiShimFolder::Run netdiag(const QStringList &arguments, Library library = Library::none,
                                const WiFiShimFolder::Variables &variables = {})
    {
        WiFiShimFolder folder(library);
        folder.addProgram("cvn-netdiag.exe");
        m_folderPath = folder.windowsPath("iphlpapi.dll");
        return folder.run("cvn-netdiag.exe", arguments, variables);
    }

    QString m_folderPath;
};

TEST_F(NetDiagUnderWine, EachReplyGivesItsProbeResult)
{
    struct Case {
        const char *what;
        QByteArray reply;
        const char *replyFields;
        int probeRc;
        QString uidLine; // empty: none printed
        std::chrono::milliseconds delay = 0ms;
    } cases[] = {
        {"valid", reply(6, uid(6)), "14 bytes in", 0, "  ECU Wi-Fi UID: A0A1A2A3A4A5"},
        {"seventeen parts", reply(2, uid(2), 0xA5, 17, 17), "valid_nsp_reply=1 payload_len=2", 0,
         "  ECU Wi-Fi UID: A0A1"},
        {"wrong byte 3", reply(6, uid(6), 0xA4), "valid_nsp_reply=0 payload_len=6", 4, {}},
        {"wrong checksum", reply(6, uid(6), 0xA5, 1, 1, 1), "valid_nsp_reply=0", 4, {}},
        {"part 0", reply(6, uid(6), 0xA5, 0, 1), "valid_nsp_reply=0", 4, {}},
        {"part after parts", reply(6, uid(6), 0xA5, 2, 1), "valid_nsp_reply=0", 4, {}},
        {"eighteen parts", reply(6, uid(6), 0xA5, 1, 18), "valid_nsp_reply=0", 4, {}},
        {"header only", reply(0, {}), "8 bytes in", 4, {}},
        {"one byte", QByteArray(1, '\x01'), "valid_nsp_reply=0 payload_len=0", 4, {}},
        {"payload longer than the datagram", reply(40, uid(6)), "valid_nsp_reply=1 payload_len=40", 0, {}},
        {"payload of 32", reply(32, uid(32)), "valid_nsp_reply=1 payload_len=32", 0,
         "  ECU Wi-Fi UID: " + QString::fromLatin1(uid(32).toHex().toUpper())},
        {"payload of 33", reply(33, uid(33)), "valid_nsp_reply=1 payload_len=33", 0, {}},
        {"late", reply(6, uid(6)), "valid_nsp_reply=1 payload_len=6 within_30ms=0", 0,
         "  ECU Wi-Fi UID: A0A1A2A3A4A5", 60ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeECU ecu(replying(c.reply, c.delay));
        // A repeated option takes its last value.
        const auto run = netdiag({"--port", "1", "--target", "127.0.0.1", "--timeout", "3000", "--port", portOf(ecu)});
        EXPECT_EQ(run.exitCode, c.probeRc) << run.output.toStdString() << run.errors.toStdString();
        EXPECT_EQ(lastReceived(ecu), kDiscoveryProbe);
        EXPECT_EQ(line(run.output, "=== Haltech UDP Probe"),
                  "=== Haltech UDP Probe -> 127.0.0.1:" + portOf(ecu) + " (timeout=3000ms) ===");
        EXPECT_EQ(line(run.output, "  sendto"), "  sendto OK (8 bytes)");
        const QString received = line(run.output, "  recvfrom OK: ");
        EXPECT_TRUE(received.contains(c.replyFields)) << received.toStdString();
        EXPECT_EQ(line(run.output, "  ECU Wi-Fi UID"), c.uidLine);
        EXPECT_EQ(line(run.output, "Done"), "Done (probe_rc=" + QString::number(c.probeRc) + ")");
    }
}

TEST_F(NetDiagUnderWine, NoReplyGivesThree)
{
    FakeECU silent(replying(std::nullopt));
    const auto run = netdiag({"--target", "127.0.0.1", "--port", portOf(silent), "--timeout", "300", "--test-broadcast"});
    EXPECT_EQ(run.exitCode, 3) << run.output.toStdString();
    EXPECT_EQ(lastReceived(silent), kDiscoveryProbe);
    EXPECT_EQ(line(run.output, "  SO_BROADCAST"), "  SO_BROADCAST setsockopt rc=0 (WSA=0)");
    static const QRegularExpression noReply(R"(^  recvfrom: no reply after \d+\.\d\d ms \(WSA=\d+\)$)");
    EXPECT_TRUE(noReply.match(line(run.output, "  recvfrom")).hasMatch()) << run.output.toStdString();
    EXPECT_EQ(line(run.output, "Done"), "Done (probe_rc=3)");
}

TEST_F(NetDiagUnderWine, ATargetThatIsNoDottedAddressIsRefused)
{
    for (const char *target : {"1.2.3", "256.1.1.1", "localhost", "127.0.0.1.5"}) {
        SCOPED_TRACE(target);
        const auto run = netdiag({"--target", target, "--timeout", "100"});
        EXPECT_EQ(run.exitCode, 64);
        EXPECT_TRUE(run.output.isEmpty()) << run.output.toStdString();
        EXPECT_TRUE(run.errors.contains("is not a dotted IPv4 address")) << run.errors.toStdString();
    }
}

TEST_F(NetDiagUnderWine, AnOptionWithoutItsValueIsIgnored)
{
    const auto run = netdiag({"--target", "127.0.0.1", "--timeout", "200", "--bogus", "--port"});
    EXPECT_EQ(line(run.output, "=== Haltech UDP Probe"), "=== Haltech UDP Probe -> 127.0.0.1:54000 (timeout=200ms) ===");
    EXPECT_TRUE(line(run.output, "  SO_BROADCAST").isEmpty());
}

TEST_F(NetDiagUnderWine, ReportsWinesLibraryOrTheShimAndWhatWMISees)
{
    FakeECU silent(replying(std::nullopt));
    const QStringList probe = {"--target", "127.0.0.1", "--port", portOf(silent), "--timeout", "100"};

    const auto plain = netdiag(probe);
    ASSERT_EQ(line(plain.output, "Orvane"), "Orvane Wi-Fi Diagnostic (cvn-netdiag)") << plain.output.toStdString();
    const QString builtin = line(plain.output, "iphlpapi.dll: ").toLower();
    EXPECT_TRUE(builtin.startsWith("iphlpapi.dll: c:\\windows\\") && builtin.endsWith("\\iphlpapi.dll")) << builtin.toStdString();
    EXPECT_FALSE(plain.output.contains("Wi-Fi (")) << plain.output.toStdString();
    EXPECT_EQ(line(plain.output, "  Summary:"), "  Summary: nsp_wifi_matches=0 nsp_ethernet_matches=0");
    EXPECT_EQ(line(plain.output, "=== GetAdaptersAddresses(AF_INET)"), "=== GetAdaptersAddresses(AF_INET) -> rc=0 ===");
    EXPECT_EQ(line(plain.output, "=== GetAdaptersInfo"), "=== GetAdaptersInfo -> rc=0 ===");

    // An adapter of this machine with an IPv4 address, from the plain report.
    static const QRegularExpression adapter(R"(^  \[IfIndex=\d+\] Friendly='([^']*)' .* IfType=(\d+) .*\n      IPv4: )",
                                            QRegularExpression::MultilineOption);
    QString name;
    for (auto it = adapter.globalMatch(QString::fromUtf8(plain.output)); it.hasNext() && name.isEmpty();) {
        const auto match = it.next();
        if (match.captured(2) != "24")
            name = match.captured(1);
    }

    const auto shimmed = netdiag(probe, Library::wine, {{"CVN_WIFI_IFACES", name.isEmpty() ? "lo" : name},
                                                        {"CVN_WIFI_MODE", "always"}});
    EXPECT_EQ(line(shimmed.output, "iphlpapi.dll: ").toLower(), ("iphlpapi.dll: " + m_folderPath).toLower());
    EXPECT_EQ(line(shimmed.output, "env CVN_WIFI_MODE"), "env CVN_WIFI_MODE=always");
    EXPECT_TRUE(line(shimmed.output, "env CVN_WIFI_STATE_FILE=").endsWith("\\wifi-state.ini"));
    EXPECT_EQ(line(shimmed.output, "Done"), "Done (probe_rc=3)");
    if (name.isEmpty())
        GTEST_SKIP() << "this machine has no adapter with IPv4 besides loopback";
    EXPECT_EQ(line(shimmed.output, "env CVN_WIFI_IFACES"), "env CVN_WIFI_IFACES=" + name);
    EXPECT_TRUE(shimmed.output.contains(("Friendly='Wi-Fi' Desc='Wi-Fi (" + name + ")' IfType=71 ").toUtf8()))
        << shimmed.output.toStdString();
    EXPECT_TRUE(shimmed.output.contains(("Desc='Wi-Fi (" + name + ")' Type=71 ").toUtf8()));
    // WMI asks IP Helper inside the process, so it sees the shim's adapter.
    EXPECT_TRUE(line(shimmed.output, "  Summary:").startsWith("  Summary: nsp_wifi_matches=1 "))
        << shimmed.output.toStdString();
}

} // namespace
