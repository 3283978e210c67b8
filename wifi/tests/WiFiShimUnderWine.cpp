// The Wi-Fi shim under real Wine: wifi-shim-probe.exe loads it as
// "iphlpapi.dll" (override iphlpapi=n,b) and runs a script of calls. Beside
// it lies either the stand-in library, whose fixture adapters are
//   if=1 loopback 127.0.0.1/8            if=4 "en2", IPv6 only
//   if=2 "en0" 192.168.5.10/24           if=5 "en9 with a friendly name too long" 192.168.5.11/24
//   if=3 "en1" 10.0.0.5/24               if=6 "en3" 192.168.5.12, its /24 only in the prefix list
// (the ECU is 192.168.5.2), or Wine's own library copied the way the
// installer copies it. Nothing changes the workspace, so the probe runs in
// the template.
#include "WiFiShimFolder.h"

#include "support/WineWorkspace.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Library = WiFiShimFolder::Library;

// One command's answer: its first line and the indented lines after it.
struct Block {
    std::string header;
    std::vector<std::string> lines;

    // The line of interface `index`, or an empty text.
    std::string adapter(int index) const
    {
        const std::string prefix = (header.rfind("gai", 0) == 0 ? "  index=" : "  if=") + std::to_string(index) + " ";
        for (const std::string &line : lines) {
            if (line.rfind(prefix, 0) == 0)
                return line;
        }
        return {};
    }
};

std::vector<Block> blocks(const QByteArray &output)
{
    std::vector<Block> result;
    for (const QByteArray &line : output.split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith(' ') && !result.empty())
            result.back().lines.push_back(line.toStdString());
        else
            result.push_back({line.toStdString(), {}});
    }
    return result;
}

bool labelled(const std::string &line)
{
    return line.find(" type=71 ") != std::string::npos && line.find("Wi-Fi") != std::string::npos;
}

class WiFiShimUnderWine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(WineWorkspace::templatePrefix() + "/system.reg"))
            << "no Wine workspace at " << WineWorkspace::templatePrefix().toStdString();
    }

    // Runs the probe's script; every command must have answered.
    std::vector<Block> probe(WiFiShimFolder &folder, const QStringList &script,
                             const WiFiShimFolder::Variables &variables = {})
    {
        folder.addProgram("wifi-shim-probe.exe");
        const WiFiShimFolder::Run run = folder.run("wifi-shim-probe.exe", script, variables);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString() << run.errors.toStdString();
        return blocks(run.output);
    }

    std::vector<Block> probeFake(const QStringList &script, const WiFiShimFolder::Variables &variables = {})
    {
        WiFiShimFolder folder(Library::fake);
        return probe(folder, script, variables);
    }
};

TEST_F(WiFiShimUnderWine, WithoutSettingsOnlyAnEnAdapterOnTheECUSubnetIsLabelled)
{
    const auto answers = probeFake({"gaa", "2", "0", "gaa", "0", "0x90", "gai", "iftable", "iftable-ex", "ifentry",
                                    "2", "ifentry", "3"});
    ASSERT_EQ(answers.size(), 7u);
    for (int walk : {0, 1}) {
        const Block &gaa = answers[walk];
        SCOPED_TRACE(gaa.header);
        EXPECT_EQ(gaa.header, "gaa rc=0");
        EXPECT_EQ(gaa.adapter(2), "  if=2 type=71 ipv4=1 friendly=Wi-Fi desc=Wi-Fi (en0)");
        // Its prefix length is only in the prefix list, so the shim asks again
        // when the caller did not ask for prefixes.
        EXPECT_EQ(gaa.adapter(6), "  if=6 type=71 ipv4=1 friendly=Wi-Fi desc=Wi-Fi (en3)");
        EXPECT_FALSE(labelled(gaa.adapter(1))) << "loopback";
        EXPECT_FALSE(labelled(gaa.adapter(3))) << "off the ECU's subnet";
        EXPECT_FALSE(labelled(gaa.adapter(4))) << "IPv6 only";
        // A cut name would begin with en9: the over-long name counts as none.
        EXPECT_FALSE(labelled(gaa.adapter(5))) << "over-long friendly name";
    }
    const Block &gai = answers[2];
    EXPECT_EQ(gai.adapter(2), "  index=2 type=71 desc=Wi-Fi (en0)");
    EXPECT_EQ(gai.adapter(3), "  index=3 type=6 desc=en1");
    EXPECT_EQ(gai.adapter(4), "  index=4 type=6 desc=en2");
    EXPECT_EQ(gai.adapter(1), "  index=1 type=24 desc=Loopback Pseudo-Interface 1");
    // The interface rows follow the first adapter the latest walk labelled.
    for (int table : {3, 4}) {
        EXPECT_EQ(answers[table].adapter(2), "  if=2 type=71 media=16 physical=9 alias=Wi-Fi desc=Wi-Fi (en0)");
        EXPECT_FALSE(labelled(answers[table].adapter(6)));
    }
    EXPECT_EQ(answers[5].adapter(2), "  if=2 type=71 media=16 physical=9 alias=Wi-Fi desc=Wi-Fi (en0)");
    EXPECT_EQ(answers[6].adapter(3), "  if=3 type=6 media=0 physical=14 alias=en1 desc=Ethernet adapter en1");
}

TEST_F(WiFiShimUnderWine, InterfaceRowsAreUnchangedBeforeAnyAdapterWalk)
{
    const auto answers = probeFake({"iftable", "ifentry", "2", "gaa", "2", "0", "iftable"});
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].adapter(2), "  if=2 type=6 media=0 physical=14 alias=en0 desc=Ethernet adapter en0");
    EXPECT_EQ(answers[1].adapter(2), "  if=2 type=6 media=0 physical=14 alias=en0 desc=Ethernet adapter en0");
    EXPECT_TRUE(labelled(answers[3].adapter(2)));
}

TEST_F(WiFiShimUnderWine, ListedNamesModesAndTheECUsAnswer)
{
    const QString listed = "en1, en2;Loopback Pseudo-Interface 1;en9 with a friendly name too lo;en0=Ethernet";
    struct Case {
        const char *what;
        WiFiShimFolder::Variables variables;
        std::vector<int> labelledIndexes;
    } cases[] = {
        {"no settings", {}, {2, 6}},
        {"never", {{"CVN_WIFI_MODE", "never"}}, {}},
        {"always: every listed adapter with IPv4",
         {{"CVN_WIFI_IFACES", listed}, {"CVN_WIFI_MODE", "always"}},
         {3}},
        {"auto: a listed adapter off the subnet waits for the ECU", {{"CVN_WIFI_IFACES", listed}}, {}},
        {"auto with the ECU answering",
         {{"CVN_WIFI_IFACES", listed}, {"CVN_WIFI_ECU_ANSWERING", "1"}},
         {3}},
        {"another target", {{"CVN_WIFI_TARGET", "10.0.0.1"}}, {3}},
        {"a target after a blank is refused", {{"CVN_WIFI_TARGET", " 10.0.0.1"}}, {2, 6}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto answers = probeFake({"gaa", "0", "0x10"}, c.variables);
        ASSERT_EQ(answers.size(), 1u);
        for (int index = 1; index <= 6; index++) {
            const bool expected = std::find(c.labelledIndexes.begin(), c.labelledIndexes.end(), index)
                                  != c.labelledIndexes.end();
            EXPECT_EQ(labelled(answers[0].adapter(index)), expected) << answers[0].adapter(index);
        }
    }
}

TEST_F(WiFiShimUnderWine, ErrorsPassBackAndAFailedAF_UNSPECIsAskedAgain)
{
    const auto answers = probeFake({
        "fake", "scenario unspec-overflow", "gaa-small", "0", "fake", "calls",
        "fake", "scenario unspec-error", "gaa", "0", "0", "fake", "calls",
        "fake", "scenario gateway-error", "gaa", "0", "0x80", "fake", "calls",
    });
    ASSERT_EQ(answers.size(), 9u);
    // ERROR_BUFFER_OVERFLOW goes back untouched, with the size asked for.
    EXPECT_EQ(answers[1].header, "gaa-small rc=111 grown=1");
    EXPECT_EQ(answers[2].header, "fake gaa(0,0x0);");
    EXPECT_EQ(answers[4].header, "gaa rc=0");
    EXPECT_TRUE(labelled(answers[4].adapter(2)));
    EXPECT_EQ(answers[5].header.rfind("fake gaa(0,0x0);gaa(2,0x0);", 0), 0u) << answers[5].header;
    EXPECT_EQ(answers[7].header, "gaa rc=0");
    EXPECT_TRUE(labelled(answers[7].adapter(2)));
    EXPECT_EQ(answers[8].header.rfind("fake gaa(0,0x80);gaa(2,0x80);gaa(2,0x0);", 0), 0u) << answers[8].header;
}

TEST_F(WiFiShimUnderWine, WithoutWinesLibraryTheOverridesAnswerProcNotFound)
{
    WiFiShimFolder folder(Library::missing);
    const auto answers = probe(folder, {"gaa", "2", "0", "gai", "iftable", "ifentry", "1"});
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].header, "gaa rc=127");
    EXPECT_EQ(answers[1].header, "gai rc=127");
    EXPECT_EQ(answers[2].header, "iftable rc=127");
    EXPECT_EQ(answers[3].header, "ifentry rc=127");
}

TEST_F(WiFiShimUnderWine, ADescriptionHandedOutIsNeverRewritten)
{
    // Seventeen names, each walk kept in its own buffer: the first sixteen
    // keep their own text and the seventeenth gets the plain one.
    const auto answers = probeFake({"pool", "17"});
    ASSERT_FALSE(answers.empty());
    const Block &pool = answers.back();
    ASSERT_EQ(pool.header, "pool");
    ASSERT_EQ(pool.lines.size(), 17u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(pool.lines[i], "  if=7 type=71 ipv4=1 friendly=Wi-Fi desc=Wi-Fi (en" + std::to_string(10 + i) + ")");
    EXPECT_EQ(pool.lines[16], "  if=7 type=71 ipv4=1 friendly=Wi-Fi desc=Wi-Fi");
}

TEST_F(WiFiShimUnderWine, TheStateFileIsReadAgainWhenItsTimeOrSizeChanges)
{
    const auto answers = probeFake({
        "gaa", "2", "0",                            // no file: the default rule
        "state", "mode=never", "gaa", "2", "0",     // a new file
        "state-same-stamp", "mode=auto ", "gaa", "2", "0", // same size and time: not read
        "state", "mode=auto ", "gaa", "2", "0",     // same size, new time
        "env", "CVN_WIFI_MODE", "never", "gaa", "2", "0", // the environment waits for a change
        "state", "mode=auto\nlog=0", "gaa", "2", "0", // new size: read with the variable
        "nostate", "env", "CVN_WIFI_MODE", "always", "gaa", "2", "0", // gone: defaults and variables
    });
    std::vector<bool> walks;
    for (const Block &block : answers) {
        if (block.header.rfind("gaa", 0) == 0)
            walks.push_back(labelled(block.adapter(2)));
    }
    EXPECT_EQ(walks, (std::vector<bool>{true, false, false, true, true, false, true}));
}

TEST_F(WiFiShimUnderWine, LogsToProgramDataWhenAsked)
{
    WiFiShimFolder folder(Library::fake);
    ASSERT_TRUE(QDir().mkpath(folder.path("data")));
    const auto answers = probe(folder,
                               {"env", "ProgramData", folder.windowsPath("data"), "gaa", "2", "0", "gai", "fake",
                                "scenario gateway-error", "gaa", "0", "0x80"},
                               {{"CVN_WIFI_LOG", "1"}});
    ASSERT_EQ(answers.size(), 4u);
    QFile log(folder.path("data/Orvane/wifi-shim.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    ASSERT_TRUE(text.endsWith('\n'));
    const QList<QByteArray> lines = text.chopped(1).split('\n');
    static const QRegularExpression prefix(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pid=\d+\] )");
    std::vector<std::string> messages;
    for (const QByteArray &line : lines) {
        const auto match = prefix.match(QString::fromUtf8(line));
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        messages.push_back(line.mid(match.capturedLength()).toStdString());
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "config loaded: ifaces=0 first=(auto) target=0xc0a80502 mode=0 ecu_answering=0 state_file=0",
                            "GetAdaptersAddresses(fam=2,flags=0x0): labelled en0 (IfIndex=2 on_link=1 OperStatus=1) -> Wi-Fi",
                            "GetAdaptersAddresses(fam=2,flags=0x0): labelled en3 (IfIndex=6 on_link=1 OperStatus=1) -> Wi-Fi",
                            "GetAdaptersInfo: labelled en0 (Index=2 on_link=1) -> Wi-Fi (en0)",
                            "GetAdaptersInfo: labelled en9 with a friendly name too lo (Index=5 on_link=1) -> Wi-Fi (en9 with a friendly name too lo)",
                            "GetAdaptersInfo: labelled en3 (Index=6 on_link=1) -> Wi-Fi (en3)",
                            "GetAdaptersAddresses(AF_UNSPEC, 0x80) failed with 50; retrying AF_INET",
                            "GetAdaptersAddresses(AF_INET, 0x80) failed with 50; retrying without gateways",
                            "GetAdaptersAddresses(fam=0,flags=0x80): labelled en0 (IfIndex=2 on_link=1 OperStatus=1) -> Wi-Fi",
                            "GetAdaptersAddresses(fam=0,flags=0x80): labelled en3 (IfIndex=6 on_link=1 OperStatus=1) -> Wi-Fi",
                        }));
}

TEST_F(WiFiShimUnderWine, WinesOwnLibraryBesideTheShim)
{
    WiFiShimFolder folder(Library::wine);
    // What Wine reports of this machine, with the shim told to label nothing.
    const auto plain = probe(folder, {"gaa", "0", "0x10"}, {{"CVN_WIFI_MODE", "never"}});
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(plain[0].header, "gaa rc=0");
    static const QRegularExpression entry(R"(^  if=(\d+) type=(\d+) ipv4=(\d+) friendly=(.*) desc=)");
    int loopback = 0, candidate = 0;
    QString candidateName;
    for (const std::string &line : plain[0].lines) {
        const auto match = entry.match(QString::fromStdString(line));
        ASSERT_TRUE(match.hasMatch()) << line;
        EXPECT_FALSE(labelled(line));
        if (match.captured(2) == "24")
            loopback = match.captured(1).toInt();
        else if (!candidate && match.captured(3) != "0") {
            candidate = match.captured(1).toInt();
            candidateName = match.captured(4);
        }
    }
    ASSERT_NE(loopback, 0) << "Wine lists no loopback adapter";

    // Listing the loopback adapter by name never labels it; an adapter of
    // this machine with IPv4 is labelled in every view.
    const QString names = QStringLiteral("lo,") + candidateName;
    const auto answers = probe(folder, {"gaa", "0", "0x10", "gai", "iftable", "ifentry", QString::number(candidate)},
                               {{"CVN_WIFI_IFACES", names}, {"CVN_WIFI_MODE", "always"}});
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_FALSE(labelled(answers[0].adapter(loopback)));
    EXPECT_FALSE(labelled(answers[2].adapter(loopback)));
    if (!candidate)
        GTEST_SKIP() << "this machine has no adapter with IPv4 besides loopback";
    const std::string expected = "Wi-Fi (" + candidateName.toStdString() + ")";
    EXPECT_EQ(answers[0].adapter(candidate),
              "  if=" + std::to_string(candidate) + " type=71 ipv4=1 friendly=Wi-Fi desc=" + expected);
    EXPECT_TRUE(labelled(answers[1].adapter(candidate))) << answers[1].adapter(candidate);
    // The table is freed through the shim's forwarder of FreeMibTable.
    EXPECT_TRUE(labelled(answers[2].adapter(candidate))) << answers[2].adapter(candidate);
    EXPECT_TRUE(labelled(answers[3].adapter(candidate))) << answers[3].adapter(candidate);
}

} // namespace
