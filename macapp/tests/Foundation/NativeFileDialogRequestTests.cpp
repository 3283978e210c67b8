/*
 * Checks the one-line JSON encoding of native file dialog requests and answers in both directions.
 * Golden lines, fetched by name prefix, are paired with hand-built values in two maps: request
 * lines are decoded, compared and encoded back to the same bytes, while answer values are encoded,
 * compared with their line and decoded back. The strictness test starts from the minimal request
 * line and swaps one piece of text per case, so each outcome comes from a single change. A request
 * or answer entry added to the golden lines without its value here fails the size check ahead of
 * the loop.
 */
#include "support/GoldenLines.h"
#include "Foundation/NativeFileDialogRequest.h"

#include <gtest/gtest.h>

namespace {

// Shared by all expected requests, so the golden request lines have to carry this same token.
const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");

NativeFileDialogRequest baseRequest(NativeFileDialogKind kind)
{
    // Only token and kind are set; the rest keeps the struct's defaults. The minimal entry
    // therefore also pins those defaults, such as a filterIndex of 0.
    NativeFileDialogRequest request;
    request.token = kToken;
    request.kind = kind;
    return request;
}

// What each request.* entry of the golden file means.
std::map<QString, NativeFileDialogRequest> expectedRequests()
{
    std::map<QString, NativeFileDialogRequest> expected;
    expected[QStringLiteral("request.minimal")] = baseRequest(NativeFileDialogKind::open);

    NativeFileDialogRequest save = baseRequest(NativeFileDialogKind::save);
    // Quote, backslash, tab, control character, slash and a non-ASCII letter each take their own
    // way through the escaping. The space after \x1f also ends that escape: without it the a would
    // be read as one more hex digit.
    save.title = QStringLiteral("Save \"base\" map C:\\maps\t\x1f a/b \u00e9");
    save.okLabel = QStringLiteral("Save");
    save.fileName = QStringLiteral("base.map");
    save.defaultExt = QStringLiteral("map");
    save.initialDir = QStringLiteral("C:\\users\\tuner\\Documents");
    save.promptOverwrite = true;
    // The two specs differ only in letter case and must both survive, in this order.
    save.filters = {{QStringLiteral("Maps"), {QStringLiteral("*.map"), QStringLiteral("*.MAP")}},
                    {QStringLiteral("All Files"), {QStringLiteral("*.*")}}};
    save.filterIndex = 1;
    expected[QStringLiteral("request.save-escaped")] = save;

    NativeFileDialogRequest open = baseRequest(NativeFileDialogKind::open);
    open.title = QStringLiteral("Open Logs");
    open.initialDir = QStringLiteral("Z:\\home\\tuner");
    open.allowMultiSelect = true;
    open.showHidden = true;
    // The middle filter has neither name nor specs. It has to stay in the list as an entry of its
    // own, or the filters behind it would move up one place.
    open.filters = {{QStringLiteral("Logs"), {QStringLiteral("*.csv"), QStringLiteral("*.log")}},
                    {QString(), {}},
                    {QStringLiteral("Any"), {QStringLiteral("*.*")}}};
    // Lies beyond the three filters on purpose: decoding keeps the number as sent and does not
    // clamp it to the list.
    open.filterIndex = 7;
    expected[QStringLiteral("request.open-multi")] = open;

    NativeFileDialogRequest folder = baseRequest(NativeFileDialogKind::folder);
    folder.title = QStringLiteral("Choose a folder");
    folder.okLabel = QStringLiteral("Select");
    // A folder request keeps its filters and its filterIndex too; decoding does not drop them
    // because of the kind.
    folder.filters = {{QStringLiteral("Maps"), {QStringLiteral("*.map")}}};
    folder.filterIndex = 4;
    expected[QStringLiteral("request.folder")] = folder;
    return expected;
}

// What each answer.* entry of the golden file is the encoding of.
std::map<QString, NativeFileDialogResponse> expectedAnswers()
{
    return {
        {QStringLiteral("answer.ok-one"),
         NativeFileDialogResponse::ok({QStringLiteral("C:\\users\\tuner\\Documents\\base.map")}, 1)},
        {QStringLiteral("answer.ok-two"),
         NativeFileDialogResponse::ok(
             {QStringLiteral("Z:\\home\\tuner\\Karten\\\u00e4.map"), QStringLiteral("Z:\\home\\tuner\\a/b.map")}, 0)},
        {QStringLiteral("answer.cancelled"), NativeFileDialogResponse::cancelled(2)},
        {QStringLiteral("answer.error"), NativeFileDialogResponse::invalidRequest()},
    };
}

// request.minimal with one member's text replaced.
QByteArray minimalWith(const QByteArray &member, const QByteArray &replacement)
{
    QByteArray line = goldenLines().at(QStringLiteral("request.minimal"));
    // Finds the first occurrence only. The rows that replace a closing brace rely on this: the
    // minimal line has an empty filter list, so its first brace is also its last.
    const qsizetype at = line.indexOf(member);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_GE(at, 0) << member.constData();
    return line.replace(at, member.size(), replacement);
}

} // namespace

TEST(NativeFileDialogRequestGolden, RequestsDecodeToTheirFieldsAndEncodeBackToTheSameLine)
{
    const auto lines = goldenLines(QStringLiteral("request."));
    const auto expected = expectedRequests();
    ASSERT_EQ(lines.size(), expected.size()) << "every request.* entry needs its expected fields here";
    for (const auto &[name, line] : lines) {
        SCOPED_TRACE(name.toStdString());
        // Together with the equal sizes this proves that both sides hold the same names, and it
        // keeps at() below from throwing.
        ASSERT_TRUE(expected.count(name));
        const std::optional<NativeFileDialogRequest> decoded = NativeFileDialogRequest::decode(line);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, expected.at(name));
        // Compares bytes, so the order of the members and the style of escaping are pinned as well
        // as the values.
        EXPECT_EQ(decoded->encode(), line);
    }
}

TEST(NativeFileDialogRequestGolden, InvalidLinesDoNotDecode)
{
    const auto lines = goldenLines(QStringLiteral("invalid."));
    // Without this, a golden file that lost its invalid.* entries would pass with nothing checked.
    ASSERT_FALSE(lines.empty());
    for (const auto &[name, line] : lines)
        EXPECT_FALSE(NativeFileDialogRequest::decode(line)) << name.toStdString();
}

TEST(NativeFileDialogRequestGolden, AnswersAreWhatEncodeWritesAndDecodeBack)
{
    const auto lines = goldenLines(QStringLiteral("answer."));
    const auto expected = expectedAnswers();
    ASSERT_EQ(lines.size(), expected.size()) << "every answer.* entry needs its response here";
    for (const auto &[name, line] : lines) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(expected.count(name));
        EXPECT_EQ(expected.at(name).encode(), line);
        // decode returns an optional; an empty one equals no response, so a failed decode fails
        // here too.
        EXPECT_EQ(NativeFileDialogResponse::decode(line), expected.at(name));
    }
}

TEST(NativeFileDialogResponseDecode, AcceptsMembersInAnyOrderAndSkipsUnknownOnes)
{
    // Named answer-in and not answer, which keeps it out of the encoding test above: encode has
    // one fixed order and could not reproduce this line.
    const QByteArray line = goldenLines().at(QStringLiteral("answer-in.reordered"));
    EXPECT_EQ(NativeFileDialogResponse::decode(line), NativeFileDialogResponse::ok({QStringLiteral("C:\\x.map")}, 3));
}

TEST(NativeFileDialogRequestDecode, ChecksEveryMemberStrictly)
{
    // One edit of the minimal line. filterIndex is both the expected value and the sign that the
    // line must decode, so valid rows that edit something else expect 0, the value already in the
    // line.
    struct Case {
        QByteArray member;
        QByteArray replacement;
        std::optional<qint64> filterIndex; // none: the line is invalid
    };
    // The large numbers sit on limits: 9007199254740993 is 2^53 + 1, which a double would round to
    // ...992, and 9223372036854775808 is 2^63, one more than a qint64 holds. 1.0 is accepted
    // because its value is whole.
    const Case cases[] = {
        // filterIndex is any whole number that fits a qint64.
        {"\"filterIndex\":0", "\"filterIndex\":1.0", 1},
        {"\"filterIndex\":0", "\"filterIndex\":-2", -2},
        {"\"filterIndex\":0", "\"filterIndex\":9007199254740993", 9007199254740993},
        {"\"filterIndex\":0", "\"filterIndex\":1.5", std::nullopt},
        {"\"filterIndex\":0", "\"filterIndex\":1e300", std::nullopt},
        {"\"filterIndex\":0", "\"filterIndex\":9223372036854775808", std::nullopt},
        {"\"filterIndex\":0", "\"filterIndex\":null", std::nullopt},
        {",\"filterIndex\":0", "", std::nullopt},
        // Optional texts may be absent or null, nothing else.
        {"\"title\":null,", "", 0},
        {"\"title\":null", "\"title\":5", std::nullopt},
        {"\"initialDir\":null", "\"initialDir\":[]", std::nullopt},
        // Unknown members are ignored wherever they stand.
        {"\"kind\":\"open\"", "\"kind\":\"open\",\"future\":{\"x\":[1]}", 0},
        {"\"kind\":\"open\"", "\"kind\":\"OPEN\"", std::nullopt},
        {"\"kind\":\"open\"", "\"kind\":null", std::nullopt},
        {"\"showHidden\":false", "\"showHidden\":\"false\"", std::nullopt},
        {"\"showHidden\":false", "\"showHidden\":null", std::nullopt},
        {"\"filters\":[]", "\"filters\":null", std::nullopt},
        {"\"filters\":[]", "\"filters\":[5]", std::nullopt},
        {"\"filters\":[]", "\"filters\":[{\"name\":\"Maps\"}]", std::nullopt},
        {"\"filters\":[]", "\"filters\":[{\"name\":\"Maps\",\"specs\":[\"*.map\",1]}]", std::nullopt},
        {"\"filters\":[]", "\"filters\":[{\"name\":\"Maps\",\"specs\":\"*.map\"}]", std::nullopt},
        {"\"filters\":[]", "\"filters\":[{\"specs\":[],\"name\":\"Maps\",\"icon\":1}]", 0},
        // The line is one object and nothing after it.
        {"}", "} ", 0},
        {"}", "}x", std::nullopt},
    };
    for (const Case &c : cases) {
        const QByteArray line = minimalWith(c.member, c.replacement);
        SCOPED_TRACE(line.toStdString());
        const std::optional<NativeFileDialogRequest> decoded = NativeFileDialogRequest::decode(line);
        // Fatal, so the dereference of c.filterIndex below is reached only when both sides hold a
        // value.
        ASSERT_EQ(decoded.has_value(), c.filterIndex.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->filterIndex, *c.filterIndex);
        }
    }
    // Valid JSON, but an array around the object is not a request.
    EXPECT_FALSE(NativeFileDialogRequest::decode("[" + goldenLines().at(QStringLiteral("request.minimal")) + "]"));
}

TEST(NativeFileDialogResponseEncode, EscapesAsAStandardEncoderAndWritesErrorOnlyWhenPresent)
{
    const NativeFileDialogResponse response = NativeFileDialogResponse::ok(
        {QStringLiteral("C:\\a \"b\"/c\td\x01\u00e9\U0001F600"), QStringLiteral("Z:/x")}, 4);
    const QByteArray expected = "{\"status\":\"ok\",\"paths\":["
                                "\"C:\\\\a \\\"b\\\"\\/c\\td\\u0001\xc3\xa9\xf0\x9f\x98\x80\","
                                "\"Z:\\/x\"],\"filterIndex\":4}";
    EXPECT_EQ(response.encode(), expected);
    EXPECT_EQ(NativeFileDialogResponse::decode(expected), response);

    NativeFileDialogResponse withError = NativeFileDialogResponse::cancelled(0);
    // Setting the text by hand adds the error member at the end of the line, with its slash
    // escaped like those in paths.
    withError.error = QStringLiteral("a/b");
    EXPECT_EQ(withError.encode(),
              QByteArray("{\"status\":\"cancelled\",\"paths\":[],\"filterIndex\":0,\"error\":\"a\\/b\"}"));
}
