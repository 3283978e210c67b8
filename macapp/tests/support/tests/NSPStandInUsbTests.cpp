// The stand-in NSP talks to a pty-backed ECU the way NSP does: through the
// FTD2XX.dll beside it, loaded by name, and the real linkwell. The test plays
// the ECU on the pty's master end while the program runs its script.
#include "support/FtdiStandIn.h"
#include "support/SetupStandIns.h"
#include "support/WineWorkspace.h"

#include "linkwell_fixture.h"
#include "test_tty_support.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using linkwell::testing::DeviceTree;
using linkwell::testing::UsbIds;

// Wine's start is in these waits; the steps themselves take milliseconds.
constexpr int kProgramTimeoutMs = 90000;
constexpr auto kDeviceWait = 60s;
const UsbIds kElite{0x0403, 0x6014, "FT1234", "Haltech Elite 2500"};

class NSPStandInUsb : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(WineWorkspace::templatePrefix() + QStringLiteral("/system.reg")))
            << "no Wine workspace at " << WineWorkspace::templatePrefix().toStdString();
        master = tree.add_usb_tty("ttyUSB0", kElite);
        auto options = linkwell_test::session_launch({});
        options.env["HALTECH_BRIDGE_DEVICE_ROOT"] = tree.root();
        // No system bus: the idle inhibitor is simply not taken.
        options.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/system_bus_socket";
        bridge = linkwell_test::start_bridge(options);
        nsp = std::make_unique<FtdiStandIn>(SetupStandIns::nspProgram(), QStringLiteral(FTD2XX_DLL_I686));
    }

    void run(const char *script) { nsp->start(bridge.port, linkwell_test::kToken, QString::fromLatin1(script)); }

    // The lines once the program has ended by itself with exit code 0.
    QStringList finish()
    {
        EXPECT_EQ(nsp->finish(kProgramTimeoutMs), 0) << nsp->lines().join('\n').toStdString();
        return nsp->lines();
    }

    DeviceTree tree;
    int master = -1;
    linkwell_test::RunningBridge bridge;
    std::unique_ptr<FtdiStandIn> nsp;
};

// A read's line ends in the milliseconds it took, which the comparisons leave out.
QStringList withoutReadTimes(QStringList lines)
{
    static const QRegularExpression readTime(QStringLiteral("^(read \\d+ \\S+) \\d+$"));
    for (QString &line : lines)
        line.replace(readTime, QStringLiteral("\\1"));
    return lines;
}

// `n` bytes from the pty's master end. While the bridge has the device
// closed (a reopen), the master end reads as hung up: that is waited out.
std::string readAcrossReopens(int master, size_t n)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + kDeviceWait;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        const auto piece = linkwell::testing::read_exact(master, n - got.size(), 100ms);
        got.append(piece.begin(), piece.end());
        if (piece.empty())
            std::this_thread::sleep_for(10ms);
    }
    return got;
}

int readMilliseconds(const QString &line)
{
    return line.startsWith(QLatin1String("read ")) ? line.section(QLatin1Char(' '), 3).toInt() : -1;
}

TEST_F(NSPStandInUsb, ListsOpensAndMovesBytesBothWaysAcrossAReopen)
{
    // The ECU answers "ping" with "pong", and "back" with "ok".
    auto ecu = std::async(std::launch::async, [this] {
        std::string heard;
        for (const auto &[question, answer] : {std::pair{"ping", "pong"}, std::pair{"back", "ok"}}) {
            const std::string got = readAcrossReopens(master, 4);
            heard += got;
            if (got != question)
                break;
            linkwell::testing::write_all(master, answer, std::strlen(answer));
        }
        return heard;
    });
    run("list; open FT1234; write 70696e67; read 4 3000; reopen; write 6261636b; read 2 3000; close; close");
    const QStringList lines = finish();
    EXPECT_EQ(ecu.get(), "pingback");
    EXPECT_EQ(withoutReadTimes(lines),
              QStringList({"list 0 1 FT1234", "open 0", "write 0 4", "read 0 706f6e67", "reopen 0", "write 0 4",
                           "read 0 6f6b", "close 0", "close 1"}));
}

TEST_F(NSPStandInUsb, ADeviceRemovedDuringAReadFailsTheReadAndIsFoundAgainOnTheNextOpen)
{
    run("open FT1234; write 676f; read 4 20000; close; open FT1234 30000; write 6261636b; close");
    // The program has written "go" and waits in its read: the ECU goes away.
    ASSERT_EQ(linkwell::testing::read_exact(master, 2, kDeviceWait).size(), 2u);
    tree.unplug("ttyUSB0");
    ASSERT_TRUE(nsp->waitForLines(4, kProgramTimeoutMs)) << nsp->lines().join('\n').toStdString();
    // Plugged in again, on a new port as the kernel would give it.
    master = tree.add_usb_tty("ttyUSB1", kElite);
    const auto back = linkwell::testing::read_exact(master, 4, kDeviceWait);
    const QStringList lines = finish();
    EXPECT_EQ(std::string(back.begin(), back.end()), "back");
    EXPECT_EQ(withoutReadTimes(lines),
              QStringList({"open 0", "write 0 2", "read 4 -", "close 0", "open 0", "write 0 4", "close 0"}));
    // The read ended when the device went, long before its own time-out.
    ASSERT_GE(lines.size(), 3);
    EXPECT_GE(readMilliseconds(lines[2]), 0);
    EXPECT_LT(readMilliseconds(lines[2]), 5000);
}

} // namespace
