/*
 * Checks the texts and the equality of the data check's state. The texts depend on the time passed
 * in, so each test measures from one fixed moment and gives the same result whenever it runs.
 * Relative times are tested on their own first and then as part of the full texts.
 */
#include "Updates/HaltechDataState.h"

#include "UpdatesPrinters.h"

#include <gtest/gtest.h>

namespace {

using S = HaltechDataState;

const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// A negative argument gives a time after kNow, as a stamp from a clock running ahead would have.
QDateTime secondsBefore(qint64 seconds)
{
    return kNow.addSecs(-seconds);
}

TEST(HaltechDataStateText, RelativeTimeBoundaries)
{
    // The rows sit on both sides of each change of unit. Units are cut and not rounded: 119 s is
    // still 1 minute and 7199 s still 1 hour. A time in the future reads as "just now".
    const std::vector<std::pair<qint64, const char *>> cases = {
        {-30, "just now"},    {0, "just now"},       {59, "just now"},       {60, "1 min ago"},
        {119, "1 min ago"},   {3599, "59 min ago"},  {3600, "1 hr ago"},     {7199, "1 hr ago"},
        {7200, "2 hr ago"},   {86399, "23 hr ago"},  {86400, "1 day ago"},   {172799, "1 day ago"},
        {172800, "2 days ago"}, {864000, "10 days ago"},
    };
    for (const auto &[seconds, text] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(S::relativeTime(secondsBefore(seconds), kNow), QString::fromUtf8(text));
    }
    // 59.9 s is still under a minute: the seconds are truncated.
    EXPECT_EQ(S::relativeTime(kNow.addMSecs(-59'900), kNow), QStringLiteral("just now"));
}

TEST(HaltechDataStateText, EveryCaseAndCondition)
{
    const QString e = QString(QChar(0x2026));
    // While checking, 0 and no value give the plain text; other values are rounded, so 0.4 shows
    // 0% and 0.5 shows 1%, with no cap at 100 and the largest 64-bit number as the end. While
    // downloading, file counts win if the total is above 0; otherwise the percentage is held
    // between 0 and 100, and a label follows if it is not empty.
    const std::vector<std::pair<HaltechDataState, QString>> cases = {
        {S::idle(std::nullopt), "Not checked yet"},
        {S::idle(secondsBefore(120)), "Last checked 2 min ago"},
        {S::checking(0.0), "Checking for updates" + e},
        {S::checking(std::nullopt), "Checking for updates" + e},
        {S::checking(0.4), "Checking (0%)"},
        {S::checking(0.5), "Checking (1%)"},
        {S::checking(150.0), "Checking (150%)"},
        {S::checking(1e300), "Checking (9223372036854775807%)"},
        {S::Downloading{50.0, 3, 10, "Firmware", 100.0}, "Downloading 3 of 10 files"},
        {S::Downloading{std::nullopt, 3, 0, std::nullopt, std::nullopt}, "Downloading updates" + e},
        {S::Downloading{150.4, 3, 0, std::nullopt, std::nullopt}, "Downloading 100%"},
        {S::Downloading{-3.0, {}, {}, {}, {}}, "Downloading 0%"},
        {S::Downloading{49.5, {}, {}, "Base maps", {}}, "Downloading 50% (Base maps)"},
        {S::Downloading{12.0, {}, {}, QString(), {}}, "Downloading 12%"},
        {S::upToDate(secondsBefore(7200)), "Up to date, checked 2 hr ago"},
        {S::UpdatesAvailable{true, false, kNow}, "NSP update available"},
        {S::UpdatesAvailable{false, false, kNow}, "Updates available"},
        {S::UpdatesAvailable{true, true, kNow}, "Updates available"},
        {S::UpdatesAvailable{false, true, kNow}, "Updates available"},
        {S::PausedOnBattery{std::nullopt}, "Paused on battery"},
        {S::PausedOnBattery{secondsBefore(86400)}, "Paused on battery (checked 1 day ago)"},
        {S::DeferredForNSP{secondsBefore(60)}, "Paused while Haltech NSP is open"},
        {S::error("servers down", kNow), "Check failed"},
        {S::startingService(), "Starting updater" + e},
    };
    for (const auto &[state, text] : cases) {
        SCOPED_TRACE(debugText(state).toStdString());
        // The error's own message does not appear here: "servers down" reads just "Check failed".
        EXPECT_EQ(state.displayText(kNow), text);
    }
}

TEST(HaltechDataStateEquality, SameCaseAndEveryPayloadValue)
{
    EXPECT_EQ(S::checking(0.0), S::checking(0.0));
    // Equality is stricter than the text: these two show the same words but differ. Times differ
    // from one millisecond on, and two cases with the same empty payload are still different.
    EXPECT_NE(S::checking(0.0), S::checking(std::nullopt));
    EXPECT_NE(S::idle(kNow), S::idle(kNow.addMSecs(1)));
    EXPECT_NE(S::idle(std::nullopt), S::PausedOnBattery{std::nullopt});
    EXPECT_EQ(S::error("x", std::nullopt), S::error("x", std::nullopt));
    EXPECT_NE(S::error("x", std::nullopt), S::error("y", std::nullopt));
}

} // namespace
