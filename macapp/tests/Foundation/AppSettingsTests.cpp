/*
 * Checks that settings kept in a file survive reopening with their types, that a value of the
 * wrong kind reads as absent or as the caller's default, and that a change the file cannot take is
 * refused without altering what is read back. Each file-backed test works in its own temporary
 * folder, and two of them count logged warnings as well as results. The remaining tests hold the
 * in-memory settings to the same strictness about types and tie the package layout to the build
 * tree.
 */
#include "Foundation/AppLocations.h"
#include "Foundation/AppSettings.h"
#include "Platform/LinuxAppSettings.h"
#include "support/InMemoryAppSettings.h"
#include "support/ReadOnlyFolder.h"
#include "support/TempDir.h"

#include "WarningLog.h"

#include <QDir>

#include <gtest/gtest.h>

TEST(AppSettingsTest, SettingsFileKeepsTypedValuesAcrossReopening)
{
    TempDir dir;
    const QString file = dir.filePath(QStringLiteral("Orvane.conf"));
    {
        // This object is destroyed at the end of the block, before the file is opened again, so
        // the reads below go through a second object.
        LinuxAppSettings settings(file);
        settings.setValue(AppSettingsKeys::kUpdatesOnlyOnPower, true);
        settings.setValue(AppSettingsKeys::kBridgePort, 5000);
        settings.setValue(AppSettingsKeys::kWineRoot, QStringLiteral("/opt/wine"));
        settings.setValue(AppSettingsKeys::kKeepHaltechUpdatesReady, QStringLiteral("sometimes"));
        settings.setValue(AppSettingsKeys::kDownloadAllowedDomains, QStringList{QStringLiteral("maker.example")});
    }
    const LinuxAppSettings reopened(file);
    EXPECT_TRUE(reopened.boolValue(AppSettingsKeys::kUpdatesOnlyOnPower, false));
    EXPECT_EQ(reopened.integerValue(AppSettingsKeys::kBridgePort), 5000);
    EXPECT_EQ(reopened.stringValue(AppSettingsKeys::kWineRoot), QStringLiteral("/opt/wine"));
    // A value that is not a Boolean falls back to the default.
    EXPECT_TRUE(reopened.boolValue(AppSettingsKeys::kKeepHaltechUpdatesReady, true));
    // Asked with both defaults, because one call could not tell a fallback from "sometimes" being
    // read as that Boolean.
    EXPECT_FALSE(reopened.boolValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false));
    EXPECT_EQ(reopened.integerValue(AppSettingsKeys::kWineRoot), std::nullopt);
    EXPECT_EQ(reopened.value(AppSettingsKeys::kWifiAlwaysExposeAdapter), std::nullopt);
    // The file keeps a list of one item as plain text.
    EXPECT_EQ(reopened.stringListValue(AppSettingsKeys::kDownloadAllowedDomains),
              QStringList{QStringLiteral("maker.example")});
}

TEST(AppSettingsTest, HandEditedValuesOfTheWrongKindAreIgnoredWithAWarning)
{
    TempDir dir;
    // Four entries are of the wrong kind: "yes" for a Boolean, digits with a trailing letter, a
    // comma that makes a list of a single text, and a byte array where text is expected. The other
    // two are valid and must cause no warning.
    const QString file = dir.writeFile(QStringLiteral("Orvane.conf"), R"([General]
Orvane.updatesOnlyOnPower=yes
Orvane.keepHaltechUpdatesReady=false
Orvane.bridgePort=5000x
Orvane.wineRoot=/opt/wine, /opt/other
Orvane.haltechDownloadHost=@ByteArray(maker.example)
Orvane.downloadAllowedDomains=maker.example, cdn.example
)");
    // Set up before the settings are opened, so warnings from opening and from reading both count.
    const WarningLog warnings;
    const LinuxAppSettings settings(file);

    // The result would be the same if "yes" were read as true; the warning expected below is what
    // shows it was ignored.
    EXPECT_TRUE(settings.boolValue(AppSettingsKeys::kUpdatesOnlyOnPower, true));
    EXPECT_FALSE(settings.boolValue(AppSettingsKeys::kKeepHaltechUpdatesReady, true));
    EXPECT_EQ(settings.integerValue(AppSettingsKeys::kBridgePort), std::nullopt);
    EXPECT_EQ(settings.stringValue(AppSettingsKeys::kWineRoot), std::nullopt);
    EXPECT_EQ(settings.stringValue(AppSettingsKeys::kHaltechDownloadHost), std::nullopt);
    EXPECT_EQ(settings.stringListValue(AppSettingsKeys::kDownloadAllowedDomains),
              (QStringList{QStringLiteral("maker.example"), QStringLiteral("cdn.example")}));

    // The order matters: the loop pairs warning i with key i, and the keys stand here as they do
    // in the file and in the reads above.
    const QStringList ignored = {AppSettingsKeys::kUpdatesOnlyOnPower, AppSettingsKeys::kBridgePort,
                                 AppSettingsKeys::kWineRoot, AppSettingsKeys::kHaltechDownloadHost};
    ASSERT_EQ(warnings.lines().size(), ignored.size()) << warnings.lines().join(QLatin1Char('\n')).toStdString();
    for (qsizetype i = 0; i < ignored.size(); ++i)
        EXPECT_TRUE(warnings.lines()[i].contains(ignored[i])) << warnings.lines()[i].toStdString();
}

TEST(AppSettingsTest, AChangeTheFileCannotTakeIsRefusedAndTheStoredValueStays)
{
    TempDir dir;
    const QString folder = dir.filePath(QStringLiteral("Orvane"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + QStringLiteral("/Orvane.conf");
    LinuxAppSettings settings(file);
    ASSERT_TRUE(settings.setValue(AppSettingsKeys::kUpdatesOnlyOnPower, true));
    {
        const ReadOnlyFolder readOnly(folder);
        // Permission bits do not hold back root, so the test stops here if the folder still takes
        // writes.
        ASSERT_FALSE(readOnly.writable()) << "the folder could not be made read-only";
        const WarningLog warnings;
        // Overwriting, adding and removing are each tried. The reads pass false as the default, so
        // true can only be the stored value.
        EXPECT_FALSE(settings.setValue(AppSettingsKeys::kUpdatesOnlyOnPower, false));
        EXPECT_TRUE(settings.boolValue(AppSettingsKeys::kUpdatesOnlyOnPower, false));
        EXPECT_FALSE(settings.setValue(AppSettingsKeys::kBridgePort, 5000));
        EXPECT_EQ(settings.value(AppSettingsKeys::kBridgePort), std::nullopt);
        EXPECT_FALSE(settings.remove(AppSettingsKeys::kUpdatesOnlyOnPower));
        EXPECT_TRUE(settings.boolValue(AppSettingsKeys::kUpdatesOnlyOnPower, false));
        // One warning per refused change and none from the reads, which makes index 1 the refused
        // port.
        ASSERT_EQ(warnings.lines().size(), 3) << warnings.lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(warnings.lines()[1].contains(AppSettingsKeys::kBridgePort)) << warnings.lines()[1].toStdString();
    }
    // Writable again, the same object saves: an earlier failure is not kept.
    EXPECT_TRUE(settings.setValue(AppSettingsKeys::kUpdatesOnlyOnPower, false));
    const LinuxAppSettings reopened(file);
    EXPECT_FALSE(reopened.boolValue(AppSettingsKeys::kUpdatesOnlyOnPower, true));
    // The refused 5000 must not reach the file along with the later successful save.
    EXPECT_EQ(reopened.value(AppSettingsKeys::kBridgePort), std::nullopt);
}

TEST(AppSettingsTest, InMemorySettingsForgetRemovedKeys)
{
    InMemoryAppSettings settings;
    settings.setValue(AppSettingsKeys::kBridgePort, 4000);
    settings.remove(AppSettingsKeys::kBridgePort);
    EXPECT_EQ(settings.integerValue(AppSettingsKeys::kBridgePort), std::nullopt);
    // A Boolean under an integer key reads as absent, not as 1.
    settings.setValue(AppSettingsKeys::kBridgePort, true);
    EXPECT_EQ(settings.integerValue(AppSettingsKeys::kBridgePort), std::nullopt);
}

TEST(AppLocationsTest, ProgramsRunFromTheBuildTreeUseItsEngineFolder)
{
    EXPECT_EQ(PackageLayout::current(), PackageLayout::buildTree());
    // The test run has to set this variable; unset, it reads as an empty string.
    EXPECT_EQ(PackageLayout::buildTree().engineDirectory, qEnvironmentVariable("ORVANE_TEST_ENGINE_DIR"));
}
