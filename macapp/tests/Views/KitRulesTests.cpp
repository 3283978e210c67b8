// The rules behind the kit's views, without a window.
#include "Views/BrandTheme.h"
#include "Views/KitRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(BrandProgressBarRules, FillAndPercentFollowTheProgress)
{
    // A progress that is not a number counts as complete: full width and 100 percent.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Progress is limited to 0 through 1 first, so 1.2 fills the bar and -0.3 counts as empty. The
    // width never drops below 6: 0.004 of 300 is 1.2 and is raised. The percent rounds to the
    // nearest whole, with 12.5 going up to 13 and 99.4 staying at 99.
    const struct {
        double progress;
        double fill; // on a 300-wide bar
        int percent;
    } cases[] = {
        {0, 6, 0},        {0.5, 150, 50},  {0.125, 37.5, 13}, {1.2, 300, 100}, {-0.3, 6, 0},
        {nan, 300, 100},  {0.004, 6, 0},   {0.994, 298.2, 99}, {1, 300, 100},  {0.015, 6, 2},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(KitRule::progressFillWidth(c.progress, 300), c.fill) << c.progress;
        EXPECT_EQ(KitRule::progressPercent(c.progress), c.percent) << c.progress;
    }
    EXPECT_EQ(KitRule::progressAccessibleValue(0.125), QStringLiteral("13 percent"));
    // Half of 4 is 2, so the minimum of 6 wins even though it is wider than the bar.
    EXPECT_DOUBLE_EQ(KitRule::progressFillWidth(0.5, 4), 6) << "the stub holds on a narrow bar";
}

TEST(DimWhenDisabledRule, DimsTo045)
{
    EXPECT_DOUBLE_EQ(KitRule::dimmedOpacity(true), 1.0);
    EXPECT_DOUBLE_EQ(KitRule::dimmedOpacity(false), 0.45);
}

TEST(AppErrorCardRules, EachButtonNeedsItsTitleAndItsActionAndDetailsNeedText)
{
    using Parts = KitRule::ErrorCardParts;
    const std::optional<QString> none;
    const std::optional<QString> retry = QStringLiteral("Retry");
    // The first flag of Parts is true as soon as either action is present, even when a missing
    // title leaves no button to show. Details count by length alone: three blanks are shown, an
    // empty string is not.
    const struct {
        std::optional<QString> primaryTitle;
        bool primaryAction;
        std::optional<QString> secondaryTitle;
        bool secondaryAction;
        std::optional<QString> details;
        Parts expected;
    } cases[] = {
        {none, false, none, false, none, Parts{false, false, false, false}},
        {retry, true, none, false, none, Parts{true, true, false, false}},
        {none, true, none, false, none, Parts{true, false, false, false}},
        {retry, false, QStringLiteral("Show Log"), true, none, Parts{true, false, true, false}},
        {retry, false, none, true, none, Parts{true, false, false, false}},
        {none, false, none, false, QStringLiteral("   "), Parts{false, false, false, true}},
        {none, false, none, false, QString(), Parts{false, false, false, false}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KitRule::errorCardParts(c.primaryTitle, c.primaryAction, c.secondaryTitle, c.secondaryAction,
                                          c.details),
                  c.expected);
}

TEST(BrandThemeColours, IncreasedContrastChangesOnlySecondaryAndMutedText)
{
    // Declared before the theme, which is given its address, so that it is destroyed after it.
    ContrastProvider contrast;
    BrandTheme theme(&contrast);
    int changes = 0;
    QObject::connect(&theme, &BrandTheme::contrastChanged, [&] { ++changes; });
    EXPECT_EQ(theme.secondaryText(), QColor::fromRgbF(0.68f, 0.68f, 0.68f));
    EXPECT_EQ(theme.mutedText(), QColor::fromRgbF(0.58f, 0.58f, 0.58f));
    contrast.setIncreasedContrast(true);
    // The signal is delivered directly within the setter, so the count can be read at once.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(theme.secondaryText(), QColor::fromRgbF(0.78f, 0.78f, 0.78f));
    EXPECT_EQ(theme.mutedText(), QColor::fromRgbF(0.72f, 0.72f, 0.72f));
    // textSecondary is the palette's fixed shade and does not follow the setting; secondaryText
    // does.
    EXPECT_EQ(theme.textSecondary(), QColor::fromRgbF(0.68f, 0.68f, 0.68f));
    // QColor stores alpha as a 16-bit integer, so 0.14 comes back only approximately.
    EXPECT_NEAR(theme.accentTint().alphaF(), 0.14, 1e-4);
    EXPECT_EQ(theme.symbolSource(QStringLiteral("exclamationmark.circle.fill"), BrandColor::error()),
              QStringLiteral("image://brandsymbol/exclamationmark.circle.fill?color=ff756b"));
}
