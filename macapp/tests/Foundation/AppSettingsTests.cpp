#include "Platform/AppLocations.h"
#include "Platform/AppSettings.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

TEST(AppSettingsTest, SettingsFileKeepsTypedValuesAcrossReopening)
{
    TempDir dir;
    const QString file = dir.filePath(QStringLiteral("Orvane.conf"));
    {
        SystemAppSettings settings(file);
        settings.setValue(AppSettingsKeys::kUpdatesOnlyOnPower, true);
        settings.setValue(AppSettingsKeys::kBridgePort, 5000);
        settings.setValue(AppSettingsKeys::kWineRoot, QStringLiteral("/opt/wine"));
        settings.setValue(AppSettingsKeys::kKeepHaltechUpdatesReady, QStringLiteral("sometimes"));
    }
    const SystemAppSettings reopened(file);
    EXPECT_TRUE(reopened.boolValue(AppSettingsKeys::kUpdatesOnlyOnPower, false));
    EXPECT_EQ(reopened.integerValue(AppSettingsKeys::kBridgePort), 5000);
    EXPECT_EQ(reopened.stringValue(AppSettingsKeys::kWineRoot), QStringLiteral("/opt/wine"));
    // A value that is not a Boolean falls back to the default.
    EXPECT_TRUE(reopened.boolValue(AppSettingsKeys::kKeepHaltechUpdatesReady, true));
    EXPECT_FALSE(reopened.boolValue(AppSettingsKeys::kKeepHaltechUpdatesReady, false));
    EXPECT_EQ(reopened.integerValue(AppSettingsKeys::kWineRoot), std::nullopt);
    EXPECT_EQ(reopened.value(AppSettingsKeys::kWifiAlwaysExposeAdapter), std::nullopt);
}

TEST(AppSettingsTest, InMemorySettingsForgetRemovedKeys)
{
    InMemoryAppSettings settings;
    settings.setValue(AppSettingsKeys::kBridgePort, 4000);
    settings.remove(AppSettingsKeys::kBridgePort);
    EXPECT_EQ(settings.integerValue(AppSettingsKeys::kBridgePort), std::nullopt);
    settings.setValue(AppSettingsKeys::kBridgePort, true);
    EXPECT_EQ(settings.integerValue(AppSettingsKeys::kBridgePort), std::nullopt);
}

TEST(AppLocationsTest, ProgramsRunFromTheBuildTreeUseItsEngineFolder)
{
    EXPECT_EQ(PackageLayout::current(), PackageLayout::buildTree());
    EXPECT_EQ(PackageLayout::buildTree().engineDirectory, qEnvironmentVariable("ORVANE_TEST_ENGINE_DIR"));
}
