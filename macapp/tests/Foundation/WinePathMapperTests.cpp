// The mapping between host paths and the workspace's Windows paths, on a
// prefix laid out like Wine's: drive_c with the user's Documents linked to a
// folder elsewhere, and dosdevices with c:, z: and a d: linked to a volume.
#include "Foundation/WinePathMapper.h"
#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

class WinePathMapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        P = dir.makeDir("prefix");
        D = dir.makeDir("home/Documents");
        V = dir.makeDir("volume");
        dir.makeDir("home/Documents/maps");
        dir.makeDir("volume/logs");
        dir.makeDir("prefix/drive_c/Program Files (x86)/Haltech");
        dir.makeDir("prefix/drive_c/users/demo");
        dir.makeDir("prefix/dosdevices");
        dir.makeDir("outside");
        link(D, "prefix/drive_c/users/demo/Documents");
        // A relative link target is resolved from the folder holding the link, so this leads to
        // prefix/drive_c.
        link("../drive_c", "prefix/dosdevices/c:");
        link("/", "prefix/dosdevices/z:");
        link(V, "prefix/dosdevices/d:");
    }

    void link(const QString &target, const QString &relative)
    {
        // A failed ASSERT leaves only this helper, not the test that called it. The link's parent
        // folder must already exist.
        ASSERT_TRUE(QFile::link(target, dir.filePath(relative))) << relative.toStdString();
    }

    static std::string s(const QString &text) { return text.toStdString(); }
    static std::string s(const std::optional<QString> &text) { return text ? s(*text) : "<none>"; }
    static std::string s(const std::optional<QUrl> &url) { return url ? s(url->toLocalFile()) : "<none>"; }

    TempDir dir;
    QString P, D, V;
    WinePathMapper make() const { return WinePathMapper(P, QStringLiteral("demo")); }
};

TEST_F(WinePathMapperTest, HostPathsBecomeTheWindowsPathsNSPKnows)
{
    const WinePathMapper m = make();
    const QString outside = dir.filePath("outside");
    link(outside, "outsideLink");
    link(D, "docsLink");
    // Places are tried in order: the user's folders, drive C:, the other drives, and Z: for
    // whatever is left. Surrounding white space is trimmed first, so a blank path ends up as the
    // root of Z:.
    struct Case { QString posix; QString windows; };
    const Case cases[] = {
        {D + "/maps/a.txt", R"(C:\users\demo\Documents\maps\a.txt)"},
        {D, R"(C:\users\demo\Documents)"},
        {D + "/", R"(C:\users\demo\Documents)"},
        // A path written through a link is named by where it leads.
        {dir.filePath("docsLink/new/b.map"), R"(C:\users\demo\Documents\new\b.map)"},
        // The user's folders win over drive C: that holds their links.
        {P + "/drive_c/users/demo/Documents/maps", R"(C:\users\demo\Documents\maps)"},
        {P + "/drive_c/Program Files (x86)/Haltech", R"(C:\Program Files (x86)\Haltech)"},
        {P + "/drive_c", R"(C:\)"},
        {P + "/drive_c/users/demo", R"(C:\users\demo)"},
        {V + "/logs/x.csv", R"(D:\logs\x.csv)"},
        {V, R"(D:\)"},
        // Drive Z: keeps the path as the caller wrote it, links and all.
        {outside + "/a b", "Z:" + QString(outside + "/a b").replace('/', '\\')},
        {dir.filePath("outsideLink/a b"), "Z:" + dir.filePath("outsideLink/a b").replace('/', '\\')},
        {"/tmp/../tmp/a b", R"(Z:\tmp\..\tmp\a b)"},
        {"", R"(Z:\)"},
        {" \n\t ", R"(Z:\)"},
        {"x/y", R"(Z:\x\y)"},
        {"  " + D + "/maps\n", R"(C:\users\demo\Documents\maps)"},
        // Linux file systems tell letter cases apart: "documents" is another folder.
        {dir.filePath("home/documents/a.txt"), "Z:" + dir.filePath("home/documents/a.txt").replace('/', '\\')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(s(m.windowsPath(c.posix)), s(c.windows)) << "for " << s(c.posix);
}

TEST_F(WinePathMapperTest, OtherDrivesAreTriedInLetterOrderSkippingBrokenAndOddEntries)
{
    dir.makeDir("volume/logs/deep");
    link(V + "/logs", "prefix/dosdevices/e:");
    link(dir.filePath("gone"), "prefix/dosdevices/f:");
    link(V, "prefix/dosdevices/d::");
    // Neither "d::" nor "com1" is a letter with a colon, so neither is a drive. This one leads to
    // the deepest folder and would show up in the result below if it were used.
    link(V + "/logs/deep", "prefix/dosdevices/com1");
    const WinePathMapper m = make();

    // The file lies under both d: and e:. The earlier letter wins although e: is the closer match,
    // so the answer is not E:\deep\x.csv.
    EXPECT_EQ(s(m.windowsPath(V + "/logs/deep/x.csv")), s(QString(R"(D:\logs\deep\x.csv)")));
    // In this direction the letter is given, so the order plays no part; f: has no existing target
    // and yields nothing.
    EXPECT_EQ(s(m.posixPath(R"(E:\deep)")), s(V + "/logs/deep"));
    EXPECT_EQ(s(m.posixPath(R"(F:\x)")), "<none>");
}

TEST_F(WinePathMapperTest, UnreadableDosdevicesLeavesDriveZ)
{
    // This removes the links themselves and does not follow them, which matters as z: points to
    // the root of the file system.
    QDir(P + "/dosdevices").removeRecursively();
    const WinePathMapper m = make();
    EXPECT_EQ(s(m.windowsPath(V + "/logs/x.csv")), s("Z:" + QString(V + "/logs/x.csv").replace('/', '\\')));
    // Drive C: is found from the prefix itself and does not need its dosdevices link.
    EXPECT_EQ(s(m.windowsPath(P + "/drive_c/x")), s(QString(R"(C:\x)")));
}

TEST_F(WinePathMapperTest, WindowsPathsBecomeHostPaths)
{
    const WinePathMapper m = make();
    // On C: repeated separators, "." and ".." are resolved, while Z: hands ".." through, so
    // z:\tmp\..\x stays /tmp/../x. Letters work in either case. Server paths, relative paths, a
    // letter without its colon and unknown drives give no path.
    struct Case { QString windows; std::optional<QString> posix; };
    const Case cases[] = {
        {R"(C:\users\demo\Documents\a.txt)", D + "/a.txt"},
        {R"(C:\users\demo\Documents\maps)", D + "/maps"},
        {"c:/Program Files (x86)", P + "/drive_c/Program Files (x86)"},
        {"  C:\\  ", P + "/drive_c"},
        {R"(C:\\\Program Files (x86)\.\Haltech\..)", P + "/drive_c/Program Files (x86)"},
        {R"(Z:\Users)", "/Users"},
        {R"(z:\tmp\..\x)", "/tmp/../x"},
        {"Z:", "/"},
        {R"(D:\logs)", V + "/logs"},
        {R"(d:\logs\new.csv)", V + "/logs/new.csv"},
        {R"(Q:\x)", std::nullopt},
        {R"(\\server\share\x)", std::nullopt},
        {"C", std::nullopt},
        {"", std::nullopt},
        {R"(1:\x)", std::nullopt},
        {R"(relative\path)", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(s(m.posixPath(c.windows)), s(c.posix)) << "for " << s(c.windows);
}

TEST_F(WinePathMapperTest, StartingFolderIsTheNearestExistingFolder)
{
    dir.writeFile("home/Documents/maps/a.txt", "map");
    const WinePathMapper m = make();
    struct Case { std::optional<QString> windows; std::optional<QString> folder; };
    // The path itself is the first probe and each parent one more, eight at most. With 1 to 7
    // missing, the eighth probe is Documents; with 1 to 8 it is the missing folder "1", and the
    // search gives up. A path to a file gives the folder holding it.
    const Case cases[] = {
        {R"(C:\users\demo\Documents\maps\new.txt)", D + "/maps"},
        {R"(C:\users\demo\Documents\maps\a.txt)", D + "/maps"},
        {R"(C:\users\demo\Documents\maps)", D + "/maps"},
        // Seven missing levels still reach Documents on the eighth probe.
        {R"(C:\users\demo\Documents\1\2\3\4\5\6\7)", D},
        {R"(C:\users\demo\Documents\1\2\3\4\5\6\7\8)", std::nullopt},
        {R"(Z:\)", "/"},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {R"(Q:\x)", std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<QUrl> expected = c.folder ? std::optional<QUrl>(QUrl::fromLocalFile(*c.folder)) : std::nullopt;
        EXPECT_EQ(s(m.existingDirectoryURL(c.windows)), s(expected)) << "for " << s(c.windows);
    }
}

TEST(WinePathMapperStatics, RelativePathIsCaseSensitiveAndWholeComponent)
{
    struct Case { const char *path; const char *root; std::optional<QString> rel; };
    // An equal path gives an empty text, which is a match, unlike no value. "/a/bc" is not inside
    // "/a/b", since a match must end at a separator.
    const Case cases[] = {
        {"/a/b/c", "/a", "b/c"},
        {"/a/b/", "/a/b", ""},
        {"/a", "/a/", ""},
        {"/", "/", ""},
        {"/x/y", "/", "x/y"},
        {"/a/bc", "/a/b", std::nullopt},
        {"/a", "/a/b", std::nullopt},
        {"/A/b", "/a", std::nullopt},
        {"/a/B", "/a/b", std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<QString> got = WinePathMapper::relativePath(c.path, c.root);
        EXPECT_EQ(got.value_or("<none>").toStdString(), c.rel.value_or("<none>").toStdString())
            << c.path << " in " << c.root;
    }
}

TEST(WinePathMapperStatics, CanonicalPathResolvesTheExistingPartAndKeepsTheMissingTail)
{
    TempDir dir;
    const QString real = dir.makeDir("real/sub");
    ASSERT_TRUE(QFile::link(dir.filePath("real"), dir.filePath("link")));

    // Here real already ends in "sub", and link leads to its parent.
    EXPECT_EQ(WinePathMapper::canonicalPOSIXPath(dir.filePath("link/sub")), real);
    EXPECT_EQ(WinePathMapper::canonicalPOSIXPath(dir.filePath("link/sub/new/file.txt")), real + "/new/file.txt");
    EXPECT_EQ(WinePathMapper::canonicalPOSIXPath(dir.filePath("link//./sub/../sub/x")), real + "/x");
    // Even with no existing part to resolve, doubled separators and "." are still tidied away.
    EXPECT_EQ(WinePathMapper::canonicalPOSIXPath("/no-such-root-folder//a/./b"), "/no-such-root-folder/a/b");
    // A relative path starts at the current folder, and "rel/.." cancels out without such a folder
    // being created here.
    EXPECT_EQ(WinePathMapper::canonicalPOSIXPath("rel/../y"), QDir::current().canonicalPath() + "/y");
}

} // namespace
