// A failed comparison of Qt text names the text, escaped as GoogleTest
// escapes std::string, whatever the test file includes itself.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QtPrinters, TextTypesPrintAsTheirText)
{
    EXPECT_EQ(::testing::PrintToString(QStringLiteral("Wine binary (")), "\"Wine binary (\"");
    EXPECT_EQ(::testing::PrintToString(QStringList{QStringLiteral("a"), QStringLiteral("b c")}),
              "{ \"a\", \"b c\" }");
    EXPECT_EQ(::testing::PrintToString(QStringList{}), "{}");
    EXPECT_EQ(::testing::PrintToString(QByteArrayLiteral("MZ\x00\x01")), "\"MZ\\0\\x1\"");
}

TEST(QtPrinters, AFailedComparisonShowsBothTexts)
{
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(QStringLiteral("orvane-fonts"), QStringLiteral("orvane-dialogs")),
                            "Which is: \"orvane-fonts\"");
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(QStringList{QStringLiteral("one")}, QStringList{}), "Which is: { \"one\" }");
}

} // namespace
