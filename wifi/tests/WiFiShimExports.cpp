// The shim's export table, read with objdump -p, against Wine's i386 IP
// Helper library on this machine: every name with Wine's ordinal, the five
// overrides the shim's own code and every other export a forwarder to the
// same name in "iphlpwine". A Wine update that adds or renumbers an export
// fails here until src/make-def.sh has written the table again.
#include "WiFiShimFolder.h"

#include "WiFi/WiFiShimInstaller.h"
#include "support/WineWorkspace.h"

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>

namespace {

struct Export {
    int ordinal = 0;
    std::string forwarder; // empty for the library's own code
    bool operator==(const Export &other) const = default;
};

void PrintTo(const Export &entry, std::ostream *out)
{
    *out << "@" << entry.ordinal << (entry.forwarder.empty() ? " own" : " -> " + entry.forwarder);
}

struct ExportTable {
    std::string name;
    std::map<std::string, Export> exports;
    int addressCount = 0;
    std::set<std::string> imports;
};

ExportTable read(const QString &dll)
{
    QProcess objdump;
    objdump.start("i686-w64-mingw32-objdump", {"-p", dll});
    EXPECT_TRUE(objdump.waitForFinished(60000) && objdump.exitCode() == 0) << dll.toStdString();
    const QString text = QString::fromUtf8(objdump.readAllStandardOutput());

    static const QRegularExpression nameLine(R"(^Name \s+[0-9a-f]+ (\S+)$)", QRegularExpression::MultilineOption);
    static const QRegularExpression base(R"(^Ordinal Base\s+(\d+)$)", QRegularExpression::MultilineOption);
    static const QRegularExpression address(
        R"(^\t\[\s*(\d+)\] \+base\[\s*(\d+)\] [0-9a-f]+ (Export|Forwarder) RVA(?: -- (\S+))?$)",
        QRegularExpression::MultilineOption);
    static const QRegularExpression import(R"(^\tDLL Name: (\S+)$)", QRegularExpression::MultilineOption);
    ExportTable table;
    table.name = nameLine.match(text).captured(1).toStdString();
    const int ordinalBase = base.match(text).captured(1).toInt();
    std::map<int, Export> byIndex;
    for (auto it = address.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        byIndex[match.captured(1).toInt()] = {match.captured(2).toInt(), match.captured(4).toStdString()};
        table.addressCount++;
    }
    const int tableStart = text.indexOf("[Ordinal/Name Pointer] Table");
    static const QRegularExpression named(R"(^\t\[\s*(\d+)\] (\S+)$)", QRegularExpression::MultilineOption);
    for (auto it = named.globalMatch(text, tableStart); tableStart >= 0 && it.hasNext();) {
        const auto match = it.next();
        const int index = match.captured(1).toInt();
        EXPECT_EQ(byIndex[index].ordinal, index + ordinalBase) << match.captured(2).toStdString();
        table.exports[match.captured(2).toStdString()] = byIndex[index];
    }
    for (auto it = import.globalMatch(text); it.hasNext();)
        table.imports.insert(it.next().captured(1).toLower().toStdString());
    return table;
}

TEST(WiFiShimExports, MatchWinesLibraryNameForNameAndOrdinalForOrdinal)
{
    const ExportTable wine = read(WiFiShimInstaller::defaultWineBuiltinIPHelper(WineWorkspace::wineRoot()));
    const ExportTable shim = read(WiFiShimFolder::buildDirectory() + "/cvn-iphlpapi.dll");
    ASSERT_GT(wine.exports.size(), 100u);
    EXPECT_EQ(wine.addressCount, int(wine.exports.size())) << "Wine's library has exports without a name";

    EXPECT_EQ(shim.name, "iphlpapi.dll");
    EXPECT_EQ(shim.addressCount, int(shim.exports.size()));
    const std::set<std::string> own = {"GetAdaptersAddresses", "GetAdaptersInfo", "GetIfEntry2", "GetIfTable2",
                                       "GetIfTable2Ex"};
    std::map<std::string, Export> expected;
    for (const auto &[name, entry] : wine.exports)
        expected[name] = {entry.ordinal, own.count(name) ? "" : "iphlpwine." + name};
    EXPECT_EQ(shim.exports, expected);
    for (const std::string &name : own)
        EXPECT_TRUE(wine.exports.count(name)) << name;
}

TEST(WiFiShimExports, ImportOnlyWindowsSystemLibraries)
{
    const ExportTable shim = read(WiFiShimFolder::buildDirectory() + "/cvn-iphlpapi.dll");
    EXPECT_EQ(shim.imports, (std::set<std::string>{"kernel32.dll", "msvcrt.dll"}));
    const ExportTable tool = read(WiFiShimFolder::buildDirectory() + "/cvn-netdiag.exe");
    EXPECT_EQ(tool.imports, (std::set<std::string>{"iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
                                                   "oleaut32.dll", "ws2_32.dll"}));
}

} // namespace
