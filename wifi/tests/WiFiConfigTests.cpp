// The Wi-Fi shim's configuration, built natively: how the CVN_WIFI_
// variables and "wifi-state.ini" combine, the parsers of addresses, modes
// and interface lists, and the labelling rule.
#include "cvn_wifi_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Environment = std::map<std::string, std::string>;

// The environment that cvn_wifi_config_build reads through its callback.
Environment g_environment;

cvn_env_result readEnvironment(const char *name, char *buffer, size_t size)
{
    buffer[0] = 0;
    const auto found = g_environment.find(name);
    if (found == g_environment.end() || found->second.empty())
        return CVN_ENV_UNSET;
    if (found->second.size() >= size)
        return CVN_ENV_TOO_LONG;
    std::memcpy(buffer, found->second.c_str(), found->second.size() + 1);
    return CVN_ENV_SET;
}

// No state file when `stateText` is empty.
cvn_wifi_config build(const Environment &environment, std::optional<std::string> stateText)
{
    g_environment = environment;
    cvn_wifi_config cfg;
    cvn_wifi_config_build(&cfg, readEnvironment, stateText.has_value(), stateText ? stateText->c_str() : nullptr);
    return cfg;
}

std::vector<std::string> names(const cvn_wifi_config &cfg)
{
    return {cfg.ifaces, cfg.ifaces + cfg.iface_count};
}

uint32_t address(const char *text)
{
    uint32_t value = 0;
    EXPECT_TRUE(cvn_parse_ipv4_a(text, &value)) << text;
    return value;
}

TEST(WiFiConfig, DefaultsWithoutVariablesOrFile)
{
    const cvn_wifi_config cfg = build({}, std::nullopt);
    EXPECT_EQ(cfg.iface_count, 0);
    EXPECT_EQ(cvn_ipv4_host_order(cfg.target), 0xc0a80502u);
    EXPECT_EQ(cfg.mode, CVN_WIFI_MODE_AUTO);
    EXPECT_EQ(cfg.ecu_answering, 0);
    EXPECT_EQ(cfg.log, 0);
}

TEST(WiFiConfig, TheHostsStateFileIsRead)
{
    const cvn_wifi_config cfg = build(
        {}, "# written by Orvane\nifaces=en1\ntarget=192.168.5.9\nmode=always\necu_answering=1\nlog=1");
    EXPECT_EQ(names(cfg), std::vector<std::string>{"en1"});
    EXPECT_EQ(cfg.target, address("192.168.5.9"));
    EXPECT_EQ(cfg.mode, CVN_WIFI_MODE_ALWAYS);
    EXPECT_EQ(cfg.ecu_answering, 1);
    EXPECT_EQ(cfg.log, 1);
}

TEST(WiFiConfig, InterfaceListPrecedence)
{
    struct Case {
        const char *what;
        Environment environment;
        std::optional<std::string> state;
        std::vector<std::string> expected;
    } cases[] = {
        {"variable", {{"CVN_WIFI_IFACES", "en4"}}, std::nullopt, {"en4"}},
        {"fallback variable", {{"NSP_NET_LABELS", "en5"}}, std::nullopt, {"en5"}},
        {"first variable wins", {{"CVN_WIFI_IFACES", "en4"}, {"NSP_NET_LABELS", "en5"}}, std::nullopt, {"en4"}},
        {"empty first variable", {{"CVN_WIFI_IFACES", ""}, {"NSP_NET_LABELS", "en5"}}, std::nullopt, {"en5"}},
        {"file over variable", {{"CVN_WIFI_IFACES", "en4"}}, "ifaces=en6", {"en6"}},
        {"empty file value clears", {{"CVN_WIFI_IFACES", "en4"}}, "ifaces=", {}},
        {"last line wins", {}, "ifaces=en6\nwifi_ifaces=en7", {"en7"}},
        {"file without the key", {{"CVN_WIFI_IFACES", "en4"}}, "mode=auto", {"en4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(names(build(c.environment, c.state)), c.expected);
    }
}

TEST(WiFiConfig, InterfaceListItems)
{
    const std::string thirtyOne(31, 'a'), thirtyTwo(32, 'b');
    struct Case {
        std::string list;
        std::vector<std::string> expected;
    } cases[] = {
        {"en0, EN0; en1=Wi-Fi;en2=Ethernet", {"en0", "en1"}},
        {"en0\nen1", {"en0", "en1"}},
        {"en0=wifi;en1=WIRELESS;en2=Wi-Fi ;en3= Wi-Fi", {"en0", "en1"}},
        {" \ten0\t ,,;;", {"en0"}},
        {thirtyOne + "," + thirtyTwo, {thirtyOne}},
        // A 30-byte name with two trailing blanks is 32 bytes long as an item.
        {std::string(30, 'c') + "  ;en1", {"en1"}},
        {"=Wi-Fi;  =Wi-Fi", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(names(build({{"CVN_WIFI_IFACES", c.list}}, std::nullopt)), c.expected);
    }

    std::string seventeen;
    for (int i = 0; i < 17; i++)
        seventeen += "en" + std::to_string(i) + ";";
    const cvn_wifi_config cfg = build({}, "ifaces=" + seventeen);
    ASSERT_EQ(cfg.iface_count, 16);
    EXPECT_STREQ(cfg.ifaces[15], "en15");
}

TEST(WiFiConfig, TargetPrecedenceAndParsing)
{
    struct Case {
        const char *what;
        Environment environment;
        std::optional<std::string> state;
        const char *expected;
    } cases[] = {
        {"leading zeros", {}, "target=192.168.005.002", "192.168.5.2"},
        {"blanks around a file value", {}, "target = \t10.1.2.3 \t", "10.1.2.3"},
        {"synonym", {}, "ecu_ip=10.1.2.4", "10.1.2.4"},
        {"a part above 255 keeps the earlier", {}, "target=10.1.2.3\ntarget=256.1.1.1", "10.1.2.3"},
        {"three parts keep the earlier", {}, "target=10.1.2.3\ntarget=10.1.2", "10.1.2.3"},
        {"variable", {{"CVN_WIFI_TARGET", "10.9.9.9"}}, std::nullopt, "10.9.9.9"},
        {"variable with a leading blank", {{"CVN_WIFI_TARGET", " 10.9.9.9"}}, std::nullopt, "192.168.5.2"},
        {"variable with a trailing LF", {{"CVN_WIFI_TARGET", "10.9.9.9\r\n"}}, std::nullopt, "10.9.9.9"},
        {"file over variable", {{"CVN_WIFI_TARGET", "10.9.9.9"}}, "target=10.1.2.3", "10.1.2.3"},
        {"invalid file value keeps the variable", {{"CVN_WIFI_TARGET", "10.9.9.9"}}, "target=x", "10.9.9.9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build(c.environment, c.state).target, address(c.expected));
    }
}

TEST(WiFiConfig, StrictAddresses)
{
    for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4x", "0001.2.3.4", "1.2.3.-4", " 1.2.3.4",
                            "1.2.3.256", "a.b.c.d", "1.2.3.4 5"}) {
        uint32_t value = 7;
        EXPECT_FALSE(cvn_parse_ipv4_a(bad, &value)) << bad;
        EXPECT_EQ(value, 7u) << bad;
    }
    EXPECT_EQ(address("010.0.0.1"), address("10.0.0.1"));
    EXPECT_EQ(address("1.2.3.4"), 0x04030201u); // the first part in the lowest byte
}

TEST(WiFiConfig, ModeWordsAndPrecedence)
{
    EXPECT_EQ(cvn_wifi_parse_mode("ALWAYS"), CVN_WIFI_MODE_ALWAYS);
    EXPECT_EQ(cvn_wifi_parse_mode("1"), CVN_WIFI_MODE_ALWAYS);
    EXPECT_EQ(cvn_wifi_parse_mode("Never"), CVN_WIFI_MODE_NEVER);
    EXPECT_EQ(cvn_wifi_parse_mode("OFF"), CVN_WIFI_MODE_NEVER);
    EXPECT_EQ(cvn_wifi_parse_mode("0"), CVN_WIFI_MODE_AUTO);
    EXPECT_EQ(cvn_wifi_parse_mode("2"), CVN_WIFI_MODE_AUTO);

    struct Case {
        const char *what;
        Environment environment;
        std::optional<std::string> state;
        int expected;
    } cases[] = {
        {"file", {}, "mode=never", CVN_WIFI_MODE_NEVER},
        {"file 1", {}, "mode=1", CVN_WIFI_MODE_ALWAYS},
        {"file 0", {}, "mode=0", CVN_WIFI_MODE_AUTO},
        {"variable over file", {{"CVN_WIFI_MODE", "ALWAYS"}}, "mode=never", CVN_WIFI_MODE_ALWAYS},
        {"variable without file", {{"CVN_WIFI_MODE", "never"}}, std::nullopt, CVN_WIFI_MODE_NEVER},
        {"long variable is no mode word", {{"CVN_WIFI_MODE", std::string(32, 'x')}}, "mode=never",
         CVN_WIFI_MODE_AUTO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build(c.environment, c.state).mode, c.expected);
    }
}

TEST(WiFiConfig, FlagsFromFileAndVariables)
{
    struct Case {
        const char *what;
        Environment environment;
        std::optional<std::string> state;
        int ecuAnswering;
        int log;
    } cases[] = {
        {"TRUE", {}, "ecu_answering=TRUE\nlog=true", 1, 1},
        {"yes is not true", {}, "ecu_answering=yes\nlog=yes", 0, 0},
        {"variables", {{"CVN_WIFI_ECU_ANSWERING", "1"}, {"CVN_WIFI_LOG", "1"}}, std::nullopt, 1, 1},
        {"variables want exactly 1", {{"CVN_WIFI_ECU_ANSWERING", "true"}, {"CVN_WIFI_LOG", "yes"}}, std::nullopt, 0,
         0},
        {"file over the answering variable", {{"CVN_WIFI_ECU_ANSWERING", "1"}}, "ecu_answering=0", 0, 0},
        {"log variable over file", {{"CVN_WIFI_LOG", "1"}}, "log=0", 0, 1},
        {"log variable never clears", {{"CVN_WIFI_LOG", "0"}}, "log=1", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const cvn_wifi_config cfg = build(c.environment, c.state);
        EXPECT_EQ(cfg.ecu_answering, c.ecuAnswering);
        EXPECT_EQ(cfg.log, c.log);
    }
}

TEST(WiFiConfig, StateFileGrammar)
{
    const std::string longLine = "target=10.0.0.9" + std::string(241, ' ');
    struct Case {
        const char *what;
        std::string text;
        const char *target;
    } cases[] = {
        {"CR line ends", "target=10.0.0.1\rtarget=10.0.0.2\r", "10.0.0.2"},
        {"blank lines and indented keys", "\r\n\r\n  \ttarget\t =10.0.0.3\n\n", "10.0.0.3"},
        {"comments", "#target=10.0.0.4\n;target=10.0.0.5\n  # target=10.0.0.6", "192.168.5.2"},
        {"keys ignore case", "TARGET=10.0.0.7", "10.0.0.7"},
        {"unknown keys and lines without =", "targets=10.0.0.8\ntarget 10.0.0.8\n=10.0.0.8", "192.168.5.2"},
        {"a line of 256 bytes is skipped", longLine, "192.168.5.2"},
        {"one of 255 bytes is read", longLine.substr(0, 255), "10.0.0.9"},
        {"the value ends at the first line end", "target=10.0.0.10\nx=1", "10.0.0.10"},
        {"the value is after the first =", "target==10.0.0.11", "192.168.5.2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(build({}, c.text).target, address(c.target));
    }
    // A NUL ends the text.
    cvn_wifi_config cfg;
    cvn_wifi_config_defaults(&cfg);
    cvn_wifi_apply_state_text(&cfg, std::string("target=10.0.0.12\0target=10.0.0.13", 33).c_str());
    EXPECT_EQ(cfg.target, address("10.0.0.12"));
}

TEST(WiFiConfig, LabellingRule)
{
    cvn_wifi_config automatic;
    cvn_wifi_config_defaults(&automatic);
    cvn_wifi_config listed = automatic;
    cvn_wifi_parse_iface_list(&listed, "en1,eth0");
    cvn_wifi_config always = listed;
    always.mode = CVN_WIFI_MODE_ALWAYS;
    cvn_wifi_config answering = listed;
    answering.ecu_answering = 1;
    cvn_wifi_config never = automatic;
    never.mode = CVN_WIFI_MODE_NEVER;

    struct Case {
        const char *what;
        const cvn_wifi_config *cfg;
        const char *name;
        int onLink, hasIPv4, expected;
    } cases[] = {
        {"default: en and a digit on link", &automatic, "en0", 1, 1, 1},
        {"default: upper case", &automatic, "EN7", 1, 1, 1},
        {"default: off link", &automatic, "en0", 0, 1, 0},
        {"default: other name", &automatic, "eth0", 1, 1, 0},
        {"default: no digit", &automatic, "enp", 1, 1, 0},
        {"empty name", &automatic, "", 1, 1, 0},
        {"never", &never, "en0", 1, 1, 0},
        {"listed, any case", &listed, "ETH0", 1, 1, 1},
        {"not listed", &listed, "en0", 1, 1, 0},
        {"listed, off link", &listed, "eth0", 0, 1, 0},
        {"listed, off link, ECU answering", &answering, "eth0", 0, 1, 1},
        {"listed, IPv6 only, ECU answering", &answering, "eth0", 0, 0, 0},
        {"always, off link", &always, "eth0", 0, 1, 1},
        {"always, IPv6 only", &always, "eth0", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cvn_wifi_should_label(c.cfg, c.name, c.onLink, c.hasIPv4), c.expected);
    }
}

TEST(WiFiConfig, OnLinkPrefixes)
{
    const uint32_t target = address("192.168.5.2");
    EXPECT_TRUE(cvn_ipv4_on_link(address("192.168.5.77"), target, 24));
    EXPECT_FALSE(cvn_ipv4_on_link(address("192.168.6.77"), target, 24));
    EXPECT_TRUE(cvn_ipv4_on_link(address("192.168.6.77"), target, 16));
    EXPECT_TRUE(cvn_ipv4_on_link(address("192.168.5.3"), target, 31));
    EXPECT_FALSE(cvn_ipv4_on_link(address("192.168.5.3"), target, 32));
    EXPECT_TRUE(cvn_ipv4_on_link(target, target, 40));
    EXPECT_TRUE(cvn_ipv4_on_link(address("200.1.1.1"), target, 1));
    EXPECT_FALSE(cvn_ipv4_on_link(address("10.1.1.1"), target, 1));
    EXPECT_FALSE(cvn_ipv4_on_link(address("192.168.5.3"), 0, 24));
}

} // namespace
