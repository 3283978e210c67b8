// The settings window's value tables, the General tab's rules, the notice
// table and the reading of licence files.
#include "Views/About/OpenSourceNotice.h"
#include "Views/Settings/SettingsRules.h"
#include "support/OffscreenPixels.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>

namespace {

using State = UpdaterServiceState;

// A state in which the rows read as ready. Cases copy it and change what they test. The session,
// repair, sign-in failure and Wi-Fi fields keep their defaults, so a changed default shows up in
// the expected rows.
AdvancedStatusState readyState()
{
    AdvancedStatusState s;
    s.engineReady = true;
    s.nspVersion = QStringLiteral("1.34.2");
    s.updaterState = State::running;
    s.isKeepAliveRunning = true;
    s.isUSBHelperRunning = true;
    s.localAuthReady = true;
    s.fontsAndDisplayReady = true;
    // The scale is taken against 96, so 192 reads as 200 %.
    s.setupLogPixels = 192;
    s.dialogPolicyReady = true;
    return s;
}

// Finds a row by its label, so the cases do not depend on the row order, which has its own test.
QString rowValue(const AdvancedStatusState &state, const QString &label)
{
    for (const SettingsStatusRow &row : SettingsRules::advancedStatusRows(state))
        if (row.label == label)
            return row.value;
    // Records the failure without stopping: the caller goes on with an empty value, and its other
    // cases still run.
    ADD_FAILURE() << "no row " << label.toStdString();
    return {};
}

// Replaces any earlier content, as opening with WriteOnly truncates the file. A failed open ends
// only this helper, not the test that called it; gtest's fatal assertions also require the void
// return.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The bytes are flushed when the file object is destroyed on return, so a caller can read them
    // back at once.
    file.write(bytes);
}

} // namespace

TEST(AdvancedStatusRows, EightRowsInOrderWithTheirDigitStyle)
{
    const QList<SettingsStatusRow> rows = SettingsRules::advancedStatusRows(readyState());
    // The third field marks the rows with the special digit style, here the version and the USB
    // connection. The comparison covers labels, values, style and order together, so a new or
    // moved row has to be entered here.
    const QList<SettingsStatusRow> expected{
        {QStringLiteral("Engine"), QStringLiteral("Bundled runtime")},
        {QStringLiteral("Haltech NSP"), QStringLiteral("1.34.2"), true},
        {QStringLiteral("Haltech updater"), QStringLiteral("Ready")},
        {QStringLiteral("USB connection"), QStringLiteral("Running"), true},
        {QStringLiteral("Local sign-in"), QStringLiteral("Enabled")},
        {QStringLiteral("Display and fonts"), QStringLiteral("HiDPI scale: 200 % (LogPixels 192)")},
        {QStringLiteral("Crash message filter"), QStringLiteral("On")},
        {QStringLiteral("ECU Wi-Fi"), QStringLiteral("Not on an ECU network")},
    };
    EXPECT_EQ(rows, expected);
}

// Each case alters a ready state and reads one row. For the sign-in row the cases fix this order:
// the ready flag first, then a running repair, then a failed check, and "Pending" when none
// applies. So failed plus repairing reads "Updating…". The crash filter row does not look at the
// repair at all. An empty version counts like a missing one.
TEST(AdvancedStatusRows, EachValueByItsFirstMatchingCondition)
{
    const struct {
        const char *label;
        std::function<void(AdvancedStatusState &)> change;
        const char *value;
    } cases[] = {
        {"Engine", [](auto &s) { s.engineReady = false; }, "Missing files"},
        {"Haltech NSP", [](auto &s) { s.nspVersion.reset(); }, "Installed"},
        {"Haltech NSP", [](auto &s) { s.nspVersion = QString(); }, "Installed"},
        // Setup never ran: no version and nothing installed.
        {"Haltech NSP", [](auto &s) { s.nspVersion.reset(), s.nspInstalled = false; }, "Not installed"},
        {"USB connection", [](auto &s) { s.isUSBHelperRunning = false; }, "Starts when you open Haltech NSP"},
        {"Local sign-in", [](auto &s) { s.localAuthReady = false; }, "Pending"},
        {"Local sign-in", [](auto &s) { s.localAuthReady = false, s.isRepairingLocalAuth = true; }, "Updating…"},
        // Installed, but its self-check could not sign in on this runtime.
        {"Local sign-in", [](auto &s) { s.localAuthReady = false, s.localAuthFailed = true; }, "Not working"},
        {"Local sign-in", [](auto &s) { s.localAuthReady = false, s.localAuthFailed = s.isRepairingLocalAuth = true; },
         "Updating…"},
        // A row whose flag is set reads ready while the update still runs.
        {"Local sign-in", [](auto &s) { s.isRepairingLocalAuth = true; }, "Enabled"},
        {"Display and fonts", [](auto &s) { s.fontsAndDisplayReady = false; }, "Pending"},
        {"Display and fonts", [](auto &s) { s.fontsAndDisplayReady = false, s.isRepairingLocalAuth = true; }, "Updating…"},
        {"Display and fonts", [](auto &s) { s.isRepairingLocalAuth = true; }, "HiDPI scale: 200 % (LogPixels 192)"},
        // The scale the workspace was set up with, whatever the monitor now.
        {"Display and fonts", [](auto &s) { s.setupLogPixels = 96; }, "HiDPI scale: 100 % (LogPixels 96)"},
        {"Display and fonts", [](auto &s) { s.setupLogPixels = 120; }, "HiDPI scale: 125 % (LogPixels 120)"},
        {"Display and fonts", [](auto &s) { s.setupLogPixels = 144; }, "HiDPI scale: 150 % (LogPixels 144)"},
        // Whole percent, rounded: 110 of 96 is 114.58 %.
        {"Display and fonts", [](auto &s) { s.setupLogPixels = 110; }, "HiDPI scale: 115 % (LogPixels 110)"},
        {"Display and fonts", [](auto &s) { s.setupLogPixels.reset(); }, "HiDPI ready"},
        {"Display and fonts", [](auto &s) { s.fontsAndDisplayReady = false, s.setupLogPixels = 96; }, "Pending"},
        {"Crash message filter", [](auto &s) { s.dialogPolicyReady = false; }, "Pending"},
        {"Crash message filter", [](auto &s) { s.dialogPolicyReady = false, s.isRepairingLocalAuth = true; }, "Pending"},
        {"ECU Wi-Fi",
         [](auto &s) { s.wifiStatus.value = WiFiECUStatus::ECUAnswering{QStringLiteral("HT-1"), QStringLiteral("10.0.0.2"),
                                                                         QStringLiteral("Elite 2500"), QStringLiteral("ab"), 3}; },
         "ECU answering (Elite 2500)"},
        {"ECU Wi-Fi", [](auto &s) { s.wifiStatus.value = WiFiECUStatus::BlockedByLocalNetwork{}; },
         "Blocked by a firewall"},
    };
    for (const auto &c : cases) {
        // A fresh copy for each case, so changes do not add up from one to the next.
        AdvancedStatusState state = readyState();
        c.change(state);
        // The expected texts hold characters outside ASCII, such as the ellipsis, and are
        // therefore decoded as UTF-8.
        EXPECT_EQ(rowValue(state, QString::fromUtf8(c.label)), QString::fromUtf8(c.value)) << c.label << " " << c.value;
    }
}

// The session and keep-alive flags matter only in some states. Stopped reads "Standby" without a
// session and "Stopped" during one. Running reads "Ready" only with keep-alive on and no session;
// its other three combinations read "Running".
TEST(AdvancedStatusRows, HaltechUpdaterByServiceStateSessionAndKeepAlive)
{
    const struct {
        State state;
        bool nspRunning;
        bool keepAlive;
        const char *value;
    } cases[] = {
        {State::notInstalled, false, false, "Not installed"},
        {State::notInstalled, true, true, "Not installed"},
        {State::stopped, false, false, "Standby"},
        {State::stopped, false, true, "Standby"},
        {State::stopped, true, false, "Stopped"},
        {State::starting, true, false, "Starting…"},
        {State::running, false, true, "Ready"},
        {State::running, true, true, "Running"},
        {State::running, true, false, "Running"},
        {State::running, false, false, "Running"},
        {State::failed, false, true, "Unavailable"},
        {State::unknown, false, false, "Checking…"},
    };
    for (const auto &c : cases) {
        // Checks the rule by itself first, then through the whole table below, so a row that
        // stopped using the rule or passed the flags in the wrong order would be noticed.
        EXPECT_EQ(SettingsRules::updaterStatusText(c.state, c.nspRunning, c.keepAlive), QString::fromUtf8(c.value))
            << rawValue(c.state).toStdString() << " nsp=" << c.nspRunning << " keepAlive=" << c.keepAlive;
        AdvancedStatusState s = readyState();
        s.updaterState = c.state;
        s.isNSPRunning = c.nspRunning;
        s.isKeepAliveRunning = c.keepAlive;
        EXPECT_EQ(rowValue(s, QStringLiteral("Haltech updater")), QString::fromUtf8(c.value));
    }
}

// The postponed notice wins over the updater's own text, and with neither there is no row, even
// while an install waits. With a notice, waiting selects the arrow symbol, and the last field is
// true only if an install waits and no session runs.
TEST(GeneralTabRules, UpdateStatusRowPrefersThePostponedNotice)
{
    // Typed as an optional so that the table can pass "no text" by name in either text column.
    const std::optional<QString> none;
    const QString notice = QStringLiteral("Update waits for NSP to close.");
    const QString own = QStringLiteral("Updates are not configured.");
    const struct {
        std::optional<QString> deferred;
        std::optional<QString> own;
        bool waiting;
        bool session;
        std::optional<UpdateStatusRow> row;
    } cases[] = {
        {none, none, false, false, std::nullopt},
        {none, none, true, false, std::nullopt},
        {none, own, false, false, UpdateStatusRow{own, QStringLiteral("info.circle.fill"), false}},
        {notice, own, false, false, UpdateStatusRow{notice, QStringLiteral("info.circle.fill"), false}},
        {notice, none, true, false, UpdateStatusRow{notice, QStringLiteral("arrow.down.circle.fill"), true}},
        // During any NSP session the relaunch is not offered; the symbol still says an install waits.
        {notice, none, true, true, UpdateStatusRow{notice, QStringLiteral("arrow.down.circle.fill"), false}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SettingsRules::updateStatusRow(c.deferred, c.own, c.waiting, c.session), c.row)
            << c.deferred.value_or("-").toStdString() << " / " << c.own.value_or("-").toStdString() << " waiting=" << c.waiting;
}

TEST(GeneralTabRules, VersionTextWebsiteTitleAndReinstallGate)
{
    EXPECT_EQ(SettingsRules::currentVersionText(QStringLiteral("1.2.0"), QStringLiteral("42")), QStringLiteral("1.2.0 (42)"));
    EXPECT_EQ(SettingsRules::websiteTitle(QStringLiteral("https://www.haltech.com/support/")),
              QStringLiteral("www.haltech.com/support/"));
    EXPECT_EQ(SettingsRules::websiteTitle(QStringLiteral("http://example.org")), QStringLiteral("example.org"));
    // Either argument being true is enough to turn the reinstall off.
    EXPECT_TRUE(SettingsRules::reinstallEnabled(false, false));
    EXPECT_FALSE(SettingsRules::reinstallEnabled(true, false));
    EXPECT_FALSE(SettingsRules::reinstallEnabled(false, true));
}

TEST(OpenSourceNotices, TheTableInOrder)
{
    // Written out in full rather than taken from the code under test, so a changed name, label,
    // file or position fails until it is changed here as well.
    const struct {
        const char *id, *name, *licenceLabel, *filename;
    } expected[] = {
        {"notices", "Third-Party Notices & Source Offer", "LGPL / MIT", "THIRD-PARTY-NOTICES.txt"},
        {"wine", "Wine", "LGPL-2.1", "Wine-LGPL-2.1.txt"},
        {"winetricks", "winetricks", "LGPL-2.1", "winetricks-LGPL-2.1.txt"},
        {"qt", "Qt", "LGPL-3.0", "Qt-LGPL-3.0.txt"},
        {"qcoro", "QCoro", "MIT", "QCoro-MIT.txt"},
        {"openssl", "OpenSSL", "Apache-2.0", "OpenSSL-Apache-2.0.txt"},
        {"libzip", "libzip", "BSD-3-Clause", "libzip-BSD-3-Clause.txt"},
        {"libftdi", "libftdi", "LGPL-2.0", "libftdi-LGPL-2.0.txt"},
        {"libusb", "libusb", "LGPL-2.1", "libusb-LGPL-2.1.txt"},
        {"nlohmann-json", "JSON for Modern C++", "MIT", "nlohmann-json-MIT.txt"},
        {"zlib", "zlib", "Zlib", "zlib-Zlib.txt"},
        {"libnl", "libnl", "LGPL-2.1", "libnl-LGPL-2.1.txt"},
        {"libsystemd", "libsystemd", "LGPL-2.1", "libsystemd-LGPL-2.1.txt"},
        {"libxcb", "libxcb", "MIT", "libxcb-MIT.txt"},
        {"mingw-w64", "MinGW-w64 runtime", "ZPL-2.1 / MIT and others", "MinGW-w64-runtime.txt"},
        {"cvnsansui", "CVN Sans UI", "OFL-1.1", "CVN-Sans-UI-OFL-1.1.txt"},
        {"inter", "Inter", "OFL-1.1", "Inter-OFL-1.1.txt"},
        {"adwaita", "Adwaita Icons", "LGPL-3.0 / CC-BY-SA-3.0", "Adwaita-LGPL-3.0.txt"},
    };
    const QList<OpenSourceNotice> &notices = OpenSourceNotice::all();
    // Must be fatal: the loop indexes the expected table with the notices' own count, and a longer
    // list would read past its end.
    ASSERT_EQ(notices.size(), qsizetype(std::size(expected)));
    for (qsizetype i = 0; i < notices.size(); ++i) {
        EXPECT_EQ(notices[i].id, QString::fromUtf8(expected[i].id));
        EXPECT_EQ(notices[i].name, QString::fromUtf8(expected[i].name));
        EXPECT_EQ(notices[i].licenceLabel, QString::fromUtf8(expected[i].licenceLabel));
        EXPECT_EQ(notices[i].filename, QString::fromUtf8(expected[i].filename));
        // The role's wording is left free; it just may not be empty.
        EXPECT_FALSE(notices[i].role.isEmpty()) << notices[i].id.toStdString();
        // Looking a notice up by its id must lead back to the same entry. Two entries sharing an
        // id would fail here, because one lookup cannot return both.
        EXPECT_EQ(OpenSourceNotice::withId(notices[i].id), notices[i]);
    }
    // An unknown id gives no notice, not a default one.
    EXPECT_EQ(OpenSourceNotice::withId(QStringLiteral("sparkle")), std::nullopt);
}

// Each notice's file is made by the build from Debian's texts and carries
// the full licence it names.
TEST(OpenSourceNotices, EveryLicenceFileIsInstalledInTheEngineFolder)
{
    // The folder comes from a variable set by whatever launches the tests, so this test needs the
    // engine folder to be built beforehand.
    const QString folder = QDir(testsupport::launcherVariable("ORVANE_TEST_ENGINE_DIR")).filePath(QStringLiteral("licences"));
    // One phrase for each of 15 of the 18 notices, enough to tell a file holding the wrong
    // licence, such as version 3 in place of 2.1. The other three, nlohmann-json, libxcb and
    // mingw-w64, are covered only by the length check further down.
    const struct {
        const char *id;
        const char *mustContain;
    } markers[] = {
        {"notices", "sources.debian.org"},
        {"wine", "GNU LESSER GENERAL PUBLIC LICENSE"},
        {"winetricks", "Version 2.1, February 1999"},
        {"qt", "Version 3, 29 June 2007"},
        {"qcoro", "Permission is hereby granted"},
        {"openssl", "Apache License"},
        {"libzip", "Redistribution and use in source and binary forms"},
        {"libftdi", "GNU LIBRARY GENERAL PUBLIC LICENSE"},
        {"libusb", "Version 2.1, February 1999"},
        {"libnl", "Version 2.1, February 1999"},
        {"libsystemd", "Version 2.1, February 1999"},
        {"zlib", "Jean-loup Gailly"},
        {"cvnsansui", "SIL OPEN FONT LICENSE Version 1.1"},
        {"inter", "OFL-1.1"},
        {"adwaita", "CC-BY-SA-3.0"},
    };
    QSet<QString> checked;
    for (const auto &m : markers) {
        const auto notice = OpenSourceNotice::withId(QString::fromUtf8(m.id));
        // Guards the dereference below; a marker whose id has left the table stops the test here.
        ASSERT_TRUE(notice) << m.id;
        const std::optional<QString> text = notice->loadLicenceText(folder);
        ASSERT_TRUE(text) << notice->filename.toStdString() << " is not in " << folder.toStdString();
        // The search is case-sensitive, so a marker must be spelt as the file has it, capitals
        // included.
        EXPECT_TRUE(text->contains(QString::fromUtf8(m.mustContain))) << m.id << " lacks " << m.mustContain;
        checked.insert(notice->id);
    }
    for (const OpenSourceNotice &notice : OpenSourceNotice::all()) {
        const std::optional<QString> text = notice.loadLicenceText(folder);
        ASSERT_TRUE(text) << notice.filename.toStdString();
        // More than 500 characters, so a file that is present but empty or cut to a short stub
        // does not pass.
        EXPECT_GT(text->size(), 500) << notice.id.toStdString();
    }
}

// The two readers differ in how they fail: loadLicenceText gives nothing, while licenceText gives
// a sentence naming the file, fit to be shown in place of the licence. The same path is tried
// absent, then with bad bytes, then with good text.
TEST(OpenSourceNotices, AnUnreadableFileGivesTheMissingSentence)
{
    TempDir dir;
    // Dereferenced without a check, so this id must stay in the table.
    const OpenSourceNotice notice = *OpenSourceNotice::withId(QStringLiteral("libusb"));
    const QString missing =
        QStringLiteral("Licence text file (libusb-LGPL-2.1.txt) could not be found in the installation.");

    EXPECT_EQ(notice.loadLicenceText(dir.path()), std::nullopt) << "no file";
    EXPECT_EQ(notice.licenceText(dir.path()), missing);
    EXPECT_EQ(notice.licenceText(QString()), missing) << "no folder";

    // The bytes 0xFF and 0xFE never occur in UTF-8. The whole file is refused; it is not returned
    // with replacement characters in it.
    writeFile(dir.filePath(notice.filename), QByteArray("libusb \xff\xfe licence"));
    EXPECT_EQ(notice.loadLicenceText(dir.path()), std::nullopt) << "not UTF-8";

    writeFile(dir.filePath(notice.filename), QByteArray("Copyright © libusb authors\n"));
    EXPECT_EQ(notice.licenceText(dir.path()), QStringLiteral("Copyright © libusb authors\n"));

    QDir(dir.path()).mkdir(QStringLiteral("sub"));
    // A copy is altered, so the entry in the shared table is left as it was.
    OpenSourceNotice folderNotice = notice;
    folderNotice.filename = QStringLiteral("sub");
    EXPECT_EQ(folderNotice.loadLicenceText(dir.path()), std::nullopt) << "a folder is not a file";
}

// Covers both values missing and both given; a mix of the two is not pinned down here. The first
// number is the version, the one in brackets the build.
TEST(AboutRules, VersionLineFallsBackToTheDefaults)
{
    EXPECT_EQ(AboutRules::versionLine(std::nullopt, std::nullopt), QStringLiteral("Version 0.1.0 (1)"));
    EXPECT_EQ(AboutRules::versionLine(QStringLiteral("2.0.1"), QStringLiteral("87")), QStringLiteral("Version 2.0.1 (87)"));
    EXPECT_EQ(AboutRules::sourceOfferLine(),
              QStringLiteral("LGPL source offer & relinking instructions: https://sources.debian.org/"));
}
