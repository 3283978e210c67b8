/*
 * Checks the text form of a bridge token and what happens to the bytes behind it. The default
 * source is sampled for format and repeats, while sources passed in by a test fix the exact digits
 * and the failure path. Such a source fills the buffer it is given and returns whether it
 * succeeded; on false a SessionLauncherError must come out instead of a token.
 */
#include "Session/SessionLauncherError.h"
#include "Session/SessionTokens.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <vector>

namespace {

TEST(BridgeToken, IsThirtyTwoLowerCaseHexDigitsAndNeverRepeats)
{
    const QRegularExpression format(QStringLiteral("^[0-9a-f]{32}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString token = generateBridgeToken();
        EXPECT_TRUE(format.match(token).hasMatch()) << token.toStdString();
        seen.insert(token);
    }
    // The set drops duplicates, so one repeated token would leave 199.
    EXPECT_EQ(seen.size(), 200);
}

TEST(BridgeToken, WritesSixteenBytesInOrderAsTwoDigitsEach)
{
    // Gets one entry per call, so fetching the bytes in several smaller requests also fails the
    // test.
    std::vector<std::size_t> requested;
    const QString token = generateBridgeToken([&](unsigned char *bytes, std::size_t size) {
        requested.push_back(size);
        // The first byte shows that a leading zero is kept: 0x0a must give "0a", not "a". The rest
        // count up, from 0xf1 at index 1 to 0xff at index 15, so a swapped order would show.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>(i == 0 ? 0x0a : 0xf0 + i);
        return true;
    });
    EXPECT_EQ(requested, std::vector<std::size_t>{16});
    EXPECT_EQ(token, QStringLiteral("0af1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
}

TEST(BridgeToken, AFailingSecureSourceFailsTheLaunch)
{
    const auto failing = [](unsigned char *bytes, std::size_t size) {
        std::fill(bytes, bytes + size, 0); // what a weak fallback might have handed on
        return false;
    };
    try {
        const QString token = generateBridgeToken(failing);
        FAIL() << "made a token without secure random bytes: " << token.toStdString();
    } catch (const SessionLauncherError &error) {
        EXPECT_EQ(error.kind(), SessionLauncherError::Kind::launchFailed);
        EXPECT_EQ(error.userMessage(),
                  QStringLiteral("Could not launch Haltech NSP: the system's secure random generator failed."));
    }
}

} // namespace
