// No text of the host (its views and QML, the controller, the error mapper,
// the Wi-Fi guide, the engines), of linkwell or of the Windows-side
// components names a facility of another desktop: every string literal of
// their sources is checked against the words list below. The texts that name
// the Linux desktop's counterparts are kept in Foundation/DesktopTexts.h.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Decides which syntax stringLiterals applies: #include lines, raw strings and the joining of
// neighbours belong to cFamily, while single quotes and backticks open strings only in qml.
enum class Language { cFamily, qml };

// The text is kept as the source spells it, so an escape such as \" stays two characters. The line
// counts from 1 and is that of the opening quote; a joined literal keeps the line of its first
// piece.
struct Literal {
    int line = 0;
    QString text;
};

bool isIdentifierChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_');
}

// A quote inside a number (1'000'000) separates digits; it opens no literal.
bool isDigitSeparator(const QString &source, qsizetype quote)
{
    // Walks back over identifier characters and earlier quotes to the start of the token, which
    // must be a digit. For the second quote in 1'000'000 the walk ends at the 1, so it is a
    // separator; for the quote in u8'a' it ends at the u, so a character literal opens there. A
    // quote with nothing of the kind before it leaves start where it was and gives false.
    qsizetype start = quote;
    while (start > 0 && (isIdentifierChar(source[start - 1]) || source[start - 1] == QLatin1Char('\'')))
        --start;
    return start < quote && source[start].isDigit();
}

// The string literals of a C, C++ or QML source with the line each starts on.
// Comments, character literals and #include lines are skipped; adjacent C++
// literals ("a" "b") are joined, as the compiler joins them.
std::vector<Literal> stringLiterals(const QString &source, Language language)
{
    std::vector<Literal> literals;
    const qsizetype size = source.size();
    int line = 1;
    // Index just past the last literal's closing quote, or -1 before the first one; addLiteral
    // uses it to see what lies between two literals.
    qsizetype lastLiteralEnd = -1;
    bool atLineStart = true;
    qsizetype i = 0;
    // The branches that jump over a block comment or a literal pass newlines the main loop will
    // not see, so they must count them here or later line numbers would be too small. Line
    // comments and #include lines stop on their newline and leave it to the main loop.
    auto countLines = [&](qsizetype from, qsizetype to) {
        for (qsizetype k = from; k < to && k < size; ++k)
            if (source[k] == QLatin1Char('\n'))
                ++line;
    };
    auto addLiteral = [&](int startLine, QString text, qsizetype start, qsizetype end) {
        // Only white space may lie between two pieces that are joined. The comma in {"a", "b"}
        // keeps those apart, and joining lets a phrase split over two lines, such as "open System
        // " "Settings", still match as a whole.
        const bool adjacent = language == Language::cFamily && lastLiteralEnd >= 0 && !literals.empty() &&
                              source.mid(lastLiteralEnd, start - lastLiteralEnd).trimmed().isEmpty();
        if (adjacent)
            literals.back().text += text;
        else
            literals.push_back({startLine, std::move(text)});
        lastLiteralEnd = end;
    };
    while (i < size) {
        const QChar c = source[i];
        if (c == QLatin1Char('\n')) {
            ++line;
            ++i;
            atLineStart = true;
            continue;
        }
        // White space leaves atLineStart as it is, so an indented #include is still recognised.
        if (c.isSpace()) {
            ++i;
            continue;
        }
        const bool lineStart = atLineStart;
        atLineStart = false;
        if (language == Language::cFamily && lineStart && QStringView(source).mid(i).startsWith(u"#include")) {
            const qsizetype end = source.indexOf(QLatin1Char('\n'), i);
            i = end < 0 ? size : end;
            continue;
        }
        // Comments are tested before quotes, so quoted words inside them are not taken for text.
        // The reverse mix-up cannot happen: a literal is consumed whole, so the slashes of a URL
        // within it never reach this test.
        if (QStringView(source).mid(i).startsWith(u"//")) {
            const qsizetype end = source.indexOf(QLatin1Char('\n'), i);
            i = end < 0 ? size : end;
            continue;
        }
        if (QStringView(source).mid(i).startsWith(u"/*")) {
            const qsizetype end = source.indexOf(QStringLiteral("*/"), i + 2);
            const qsizetype after = end < 0 ? size : end + 2;
            countLines(i, after);
            i = after;
            continue;
        }
        // The R has already been passed as an ordinary character, so the test looks back from the
        // quote. The character before the R must not belong to an identifier, or a macro name
        // ending in R would count as a prefix; u, U, L and the 8 of u8 are let through as encoding
        // prefixes.
        const bool rawString = language == Language::cFamily && c == QLatin1Char('"') && i > 0 &&
                               source[i - 1] == QLatin1Char('R') &&
                               (i < 2 || !isIdentifierChar(source[i - 2]) || source[i - 2] == QLatin1Char('u') ||
                                source[i - 2] == QLatin1Char('U') || source[i - 2] == QLatin1Char('L') ||
                                source[i - 2] == QLatin1Char('8'));
        if (rawString) {
            const qsizetype open = source.indexOf(QLatin1Char('('), i);
            // The delimiter between the quote and the parenthesis is part of the ending: R"x(a
            // "b")x" closes at )x" and yields a "b" with its inner quotes. Backslashes have no
            // meaning here, which is why raw strings cannot go through the ordinary branch below.
            const QString closing = QLatin1Char(')') + source.mid(i + 1, open - i - 1) + QLatin1Char('"');
            const qsizetype end = source.indexOf(closing, open);
            const int startLine = line;
            countLines(i, end);
            addLiteral(startLine, source.mid(open + 1, end - open - 1), i, end + closing.size());
            i = end + closing.size();
            continue;
        }
        const bool quotes = c == QLatin1Char('"') ||
                            (language == Language::qml && (c == QLatin1Char('\'') || c == QLatin1Char('`')));
        if (quotes) {
            const int startLine = line;
            QString text;
            qsizetype j = i + 1;
            while (j < size && source[j] != c) {
                if (source[j] == QLatin1Char('\\') && j + 1 < size) {
                    text += source.mid(j, 2);
                    j += 2;
                    continue;
                }
                text += source[j];
                ++j;
            }
            countLines(i, j);
            addLiteral(startLine, text, i, j + 1);
            i = j + 1;
            continue;
        }
        // Character literals are skipped so that '"' does not open a string and swallow the code
        // after it. The step of two passes an escaped quote, as in '\''. In QML the branch above
        // has already taken every single quote.
        if (c == QLatin1Char('\'') && !isDigitSeparator(source, i)) {
            qsizetype j = i + 1;
            while (j < size && source[j] != QLatin1Char('\''))
                j += source[j] == QLatin1Char('\\') ? 2 : 1;
            i = j + 1;
            continue;
        }
        ++i;
    }
    return literals;
}

// The name is what a failure prints, with the Linux counterpart in parentheses; the pattern alone
// decides a match.
struct Word {
    const char *name;
    QRegularExpression pattern;
};

// The other desktop's words and what a Linux desktop says instead
// (docs/ARCHITECTURE.md, "On a Linux desktop").
const std::vector<Word> &otherDesktopWords()
{
    using P = QRegularExpression;
    // Word boundaries keep identifiers out: showLogsInFinder and RetinaMode do not match, nor does
    // "Bundled", since a d follows "bundle". Mac, Finder and Dock match only with their capital.
    // The Command and Option patterns want a capital or digit (or a comma after Command-) behind
    // the hyphen, so "Command-Q" is caught but "Command-line" is not.
    static const std::vector<Word> words{
        {"Mac (computer)", P(QStringLiteral("\\bMac\\b"))},
        {"macOS (Linux, the desktop)", P(QStringLiteral("\\bmacOS\\b"), P::CaseInsensitiveOption)},
        {"Finder (the file manager, Files)", P(QStringLiteral("\\bFinder\\b"))},
        {"Retina (HiDPI)", P(QStringLiteral("\\bRetina\\b"), P::CaseInsensitiveOption)},
        {"Dock (the app launcher)", P(QStringLiteral("\\bDock\\b"))},
        {"System Settings (Settings)", P(QStringLiteral("\\bSystem Settings\\b"), P::CaseInsensitiveOption)},
        {"bundle (installation)", P(QStringLiteral("\\bbundles?\\b"), P::CaseInsensitiveOption)},
        {"Privacy & Security (a firewall)", P(QStringLiteral("Privacy & Security"), P::CaseInsensitiveOption)},
        {"Local Network permission (a firewall)",
         P(QStringLiteral("\\bLocal Network permission\\b"), P::CaseInsensitiveOption)},
        {"Command key (Ctrl)", P(QStringLiteral("\u2318|\\bCmd[-+]|\\bCommand-[A-Z0-9,]"))},
        {"Option key (Alt)", P(QStringLiteral("\u2325|\\bOption-[A-Z0-9]"))},
    };
    return words;
}

// The first word of the list that `text` contains; empty when none.
QString otherDesktopWordIn(const QString &text)
{
    // The list's order decides which word is reported when a text holds several: "open System
    // Settings, Privacy & Security" gives only the System Settings entry.
    for (const Word &word : otherDesktopWords())
        if (word.pattern.match(text).hasMatch())
            return QString::fromUtf8(word.name);
    return {};
}

// The file is the path relative to the source root and must match exactly; the literal is a
// beginning of the text as the source spells it, so one entry can cover a long message. An empty
// literal would allow the whole file.
struct Allowed {
    const char *file;
    const char *literal;
};

// Texts that keep a listed word for now, each for its reason; none at
// present.
const std::vector<Allowed> &allowedTexts()
{
    static const std::vector<Allowed> allowed;
    return allowed;
}

bool isAllowed(const QString &file, const QString &literal)
{
    for (const Allowed &entry : allowedTexts())
        if (file == QLatin1String(entry.file) && literal.startsWith(QString::fromUtf8(entry.literal)))
            return true;
    return false;
}

// The environment variable comes before the path compiled in, so a built test can scan a source
// tree that lies elsewhere.
QString sourceRoot()
{
    const QString root = qEnvironmentVariable("ORVANE_SOURCE_DIR");
    return root.isEmpty() ? QStringLiteral(ORVANE_TEST_SOURCE_ROOT) : root;
}

// Every place a text of ours can reach the user from: the host with its QML,
// linkwell (its event details reach the ECU row) and the Windows-side
// components (their console output and dialogs).
const QStringList kScannedFolders{
    QStringLiteral("macapp/Orvane"), QStringLiteral("bridge/linkwell"), QStringLiteral("cvnfiledialog"),
    QStringLiteral("cvnlocalauth"),  QStringLiteral("ftd2xx"),         QStringLiteral("wifi"),
    QStringLiteral("tools"),         QStringLiteral("shims"),
};

TEST(DesktopWords, TheScanFindsEveryKindOfLiteralAndSkipsCommentsAndNames)
{
    // Each case guards one branch of the scanner. In the character literal case, taking the quote
    // in '"' for an opening one would make the code up to the next quote the literal and lose
    // "after".
    const struct {
        const char *name;
        Language language;
        const char *source;
        std::vector<const char *> expected;
    } cases[] = {
        {"a Qt literal", Language::cFamily, "return QStringLiteral(\"Show in Finder\");", {"Show in Finder"}},
        {"adjacent literals are one", Language::cFamily, "f(\"open System \"\n   \"Settings\");",
         {"open System Settings"}},
        {"a raw literal", Language::cFamily, "auto s = R\"(a \"quoted\" Mac)\";", {"a \"quoted\" Mac"}},
        {"an escaped quote", Language::cFamily, "f(\"say \\\"hi\\\" Mac\");", {"say \\\"hi\\\" Mac"}},
        {"comments hold no text", Language::cFamily, "// \"Show in Finder\"\n/* \"your Mac\" */ f(\"ok\");",
         {"ok"}},
        {"character literals and digit separators", Language::cFamily,
         "char q = '\"'; int n = 1'000; f(\"after\");", {"after"}},
        {"include lines", Language::cFamily, "#include \"Platform/MacThing.h\"\nf(\"x\");", {"x"}},
        {"QML text", Language::qml, "Text { text: \"Show Logs in Finder\" }", {"Show Logs in Finder"}},
        {"QML single quotes and template strings", Language::qml, "x: 'your Mac' + `Dock`",
         {"your Mac", "Dock"}},
        {"QML comments", Language::qml, "// text: \"Finder\"\nText { text: \"Files\" }", {"Files"}},
    };
    for (const auto &c : cases) {
        QStringList found;
        for (const Literal &literal : stringLiterals(QString::fromUtf8(c.source), c.language))
            found << literal.text;
        QStringList expected;
        for (const char *text : c.expected)
            expected << QString::fromUtf8(text);
        // The whole lists are compared, so a literal found too often or in the wrong order fails
        // just as a missed one does.
        EXPECT_EQ(found, expected) << c.name;
    }
}

TEST(DesktopWords, TheListCatchesTheOtherDesktopsWordsAndNotTheLinuxOnes)
{
    // A new word in the list needs a row in each half: a text it must catch, and a near miss or
    // Linux wording it must leave alone. Only whether a text is caught is checked, not which word
    // was reported.
    const struct {
        const char *text;
        bool caught;
    } cases[] = {
        {"Your Mac lost its internet connection", true},
        {"your Mac's menu bar", true},
        {"Join the ECU network in macOS Wi-Fi", true},
        {"Show Logs in Finder", true},
        {"Configure Retina display & fonts", true},
        {"keeps running with its Dock icon", true},
        {"open System Settings, Privacy & Security", true},
        {"could not be found in the application bundle.", true},
        {"Blocked by Local Network permission", true},
        {"Settings (\u2318,)", true},
        {"press Command-Q", true},
        {"Your computer lost its internet connection", false},
        {"Show Logs", false},
        {"Show in Files", false},
        {"Configure HiDPI display & fonts", false},
        {"Settings (Ctrl+,)", false},
        {"Move Orvane to your Applications folder?", false},
        {"Blocked by a firewall", false},
        {"Bundled runtime", false},
        {"showLogsInFinder", false},
        {"\"RetinaMode\"=\"Y\"", false},
        {"Platform/MacWiFiInspector", false},
        {"machine", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(!otherDesktopWordIn(QString::fromUtf8(c.text)).isEmpty(), c.caught) << c.text;
}

TEST(DesktopWords, NoTextOfTheHostOrItsComponentsNamesAnotherDesktopsFacility)
{
    // This test's own folder is not among the scanned ones, so the words it has to spell out do
    // not count as hits.
    const QDir root(sourceRoot());
    QStringList hits;
    int scannedFiles = 0;
    for (const QString &folder : kScannedFolders) {
        // Iterating over a folder that does not exist simply yields no files, so without this
        // check a renamed folder would drop out of the scan unnoticed.
        ASSERT_TRUE(root.exists(folder)) << qPrintable(root.filePath(folder));
        QDirIterator it(root.filePath(folder), {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.c"),
                                                QStringLiteral("*.qml")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(path);
            const QString source = QString::fromUtf8(file.readAll());
            const Language language = path.endsWith(QLatin1String(".qml")) ? Language::qml : Language::cFamily;
            // The relative path serves both the comparison with the allowed texts and the report,
            // and keeps either from depending on where the tree lies.
            const QString relative = root.relativeFilePath(path);
            ++scannedFiles;
            for (const Literal &literal : stringLiterals(source, language)) {
                const QString word = otherDesktopWordIn(literal.text);
                if (!word.isEmpty() && !isAllowed(relative, literal.text))
                    hits << QStringLiteral("%1:%2: %3 in \"%4\"").arg(relative).arg(literal.line).arg(word, literal.text);
            }
        }
    }
    // The scanned folders hold some four hundred sources; far fewer means the
    // scan looked in the wrong place.
    EXPECT_GT(scannedFiles, 200);
    // Hits are gathered over the whole scan and reported together, each with file, line, word and
    // text, so one run shows everything that needs rewording.
    EXPECT_TRUE(hits.isEmpty()) << qPrintable(hits.join(QLatin1Char('\n')));
}

} // namespace
