// Unpacking an update archive in place of the installed folder: the modes it
// gives, the links it keeps, and the caps on what one archive may hold.
#include "SelfUpdate/InstallFolderMarker.h"
#include "SelfUpdate/SelfUpdateError.h"
#include "SelfUpdate/UpdateArchiveInstaller.h"
#include "UpdateArchives.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <optional>
#include <sys/stat.h>

namespace {

const QString kBundle = kTestBundle;

// An installed Orvane 1.0.0 in opt/Orvane of a test folder.
class InstalledFolder {
public:
    // Fills `temp` with the old installation before any test body runs, which needs `temp` to be
    // built already; see the member order below.
    InstalledFolder() : root(makeInstalledOrvane(temp)) {}

    // Installs an archive of `entries`; the cause when it is refused.
    std::optional<QString> install(const QList<ArchiveEntry> &entries, UpdateArchiveLimits limits = {})
    {
        // The archive lies directly in the test folder and not in opt, so it can't show up in the
        // listing that `expectUntouched` makes of opt.
        const QString archive = temp.writeFile(QStringLiteral("update.zip"), makeZip(temp, entries));
        try {
            installUpdateArchive(archive, root, kBundle, limits);
            return std::nullopt;
        } catch (const SelfUpdateError &error) {
            // A refusal has to come as a SelfUpdateError. Another exception type isn't caught here
            // and fails the test by itself.
            EXPECT_EQ(error.kind(), SelfUpdateError::Kind::installFailed);
            return error.logDescription();
        }
    }

    void expectUntouched() const
    {
        EXPECT_EQ(TempDir::readFile(root + QStringLiteral("/VERSION")), "1.0.0\n");
        // Hidden names are listed too, so a half-unpacked folder left under a dot name would also
        // fail the comparison.
        EXPECT_EQ(QDir(temp.filePath(QStringLiteral("opt"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("Orvane")})
            << "nothing of the new folder is left beside it";
    }

    mode_t modeOf(const QString &relative) const
    {
        // lstat describes a link itself and not its target. The mask 07777 keeps the set-id and
        // sticky bits, so a set-user-id bit that survived would show as 04755. A path that can't
        // be read gives -1, which equals no expected mode.
        struct stat info {};
        return ::lstat(QFile::encodeName(root + QLatin1Char('/') + relative).constData(), &info) == 0
                   ? info.st_mode & 07777
                   : mode_t(-1);
    }

    // Must stay declared before `root`: members are initialised in this order, and `root` is made
    // inside this folder.
    TempDir temp;
    QString root;
};

TEST(UpdateArchiveInstaller, ModesLoseGroupAndOtherWriteAndSetIdBitsAndLinksInsideAreKept)
{
    InstalledFolder folder;
    // The link lib/libfoo.so comes before the file it points to, so it has no target yet when
    // entries are taken in order. No entry names bin or lib, so these folders exist just because
    // files lie in them.
    ASSERT_EQ(folder.install({{InstallFolderMarker::kFileName, InstallFolderMarker::contents(kBundle)},
                              {QStringLiteral("bin/Orvane"), "program\n", 0100777},
                              {QStringLiteral("share/readme"), "read me\n", 0100666},
                              {QStringLiteral("libexec/helper"), "helper\n", 0104775},
                              {QStringLiteral("lib/private"), "mine\n", 0100600},
                              {QStringLiteral("foreign"), "from elsewhere\n", 0},
                              {QStringLiteral("docs/"), {}, 040777},
                              {QStringLiteral("lib/libfoo.so"), "libfoo.so.1", ArchiveEntry::kLink},
                              {QStringLiteral("lib/libfoo.so.1"), "library\n"}}),
              std::nullopt);

    // Group and other write are taken away and the rest of the permissions stay: 0777 becomes
    // 0755, 0666 becomes 0644, and 04775 loses the set-user-id bit as well. 0600 has nothing to
    // lose. An entry without a Unix mode gets 0644.
    const struct {
        const char *path;
        mode_t mode;
    } expected[] = {
        {"bin/Orvane", 0755}, {"share/readme", 0644}, {"libexec/helper", 0755}, {"lib/private", 0600},
        {"foreign", 0644},    {"docs", 0755},         {"bin", 0755},            {"lib", 0755},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(folder.modeOf(QString::fromUtf8(e.path)), e.mode);
    }
    // The archive has no entry for the top folder, so its 0755 can't come from a stored mode.
    struct stat top {};
    ASSERT_EQ(::stat(QFile::encodeName(folder.root).constData(), &top), 0);
    EXPECT_EQ(top.st_mode & 07777, 0755u);
    // The link's text is the relative "libfoo.so.1", which Qt reports as an absolute path. Reading
    // through the link then shows that the target is really there.
    EXPECT_EQ(QFile::symLinkTarget(folder.root + QStringLiteral("/lib/libfoo.so")), folder.root + QStringLiteral("/lib/libfoo.so.1"));
    EXPECT_EQ(TempDir::readFile(folder.root + QStringLiteral("/lib/libfoo.so")), "library\n");
    // VERSION was in the old installation and isn't in the archive, so finding it would mean the
    // two were merged.
    EXPECT_FALSE(QFile::exists(folder.root + QStringLiteral("/VERSION"))) << "the old folder is gone";
}

TEST(UpdateArchiveInstaller, AnArchiveOverItsEntryOrByteCapIsRefused)
{
    // Three entries of 5 bytes, 15 in all. The folder c has no entry of its own and isn't counted,
    // or the first case below would exceed its cap of 3.
    const QList<ArchiveEntry> threeFiles = {
        {QStringLiteral("a"), "12345"}, {QStringLiteral("b"), "12345"}, {QStringLiteral("c/d"), "12345"}};
    // Limits are given as entries, then bytes, and a total equal to the cap still installs. The
    // empty folder "e/" counts as an entry (3 + 1 = 4), and a link's one-byte text counts as data
    // (15 + 1 = 16, over 15).
    const struct {
        const char *what;
        QList<ArchiveEntry> entries;
        UpdateArchiveLimits limits;
        std::optional<QString> cause; // a part of it; none when it installs
    } cases[] = {
        {"as many entries as allowed", threeFiles, {3, 1000}, std::nullopt},
        {"one entry more", threeFiles + QList<ArchiveEntry>{{QStringLiteral("e/"), {}, 040755}}, {3, 1000},
         QStringLiteral("holds 4 entries, more than the 3")},
        {"as many bytes as allowed", threeFiles, {10, 15}, std::nullopt},
        {"one byte more", threeFiles, {10, 14}, QStringLiteral("more than the 14 bytes")},
        {"a link's text counts", threeFiles + QList<ArchiveEntry>{{QStringLiteral("l"), "a", ArchiveEntry::kLink}},
         {10, 15}, QStringLiteral("more than the 15 bytes")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, since a successful install replaces the 1.0.0 files that
        // `expectUntouched` looks for.
        InstalledFolder folder;
        const std::optional<QString> refused = folder.install(c.entries, c.limits);
        if (!c.cause) {
            EXPECT_EQ(refused, std::nullopt);
            EXPECT_EQ(TempDir::readFile(folder.root + QStringLiteral("/c/d")), "12345");
            continue;
        }
        ASSERT_TRUE(refused.has_value());
        EXPECT_TRUE(refused->contains(*c.cause)) << refused->toStdString();
        folder.expectUntouched();
    }
}

TEST(UpdateArchiveInstaller, TheDefaultCapsAreTwentyThousandEntriesAndOneGiB)
{
    EXPECT_EQ(UpdateArchiveLimits().maxEntries, 20'000);
    EXPECT_EQ(UpdateArchiveLimits().maxUnpackedBytes, 1'073'741'824u);

    InstalledFolder folder;
    QList<ArchiveEntry> entries;
    // The `<=` makes 20,001 entries, numbered 0 to 20000, one over the cap. They are empty, so the
    // byte cap can't be what refuses them.
    for (int i = 0; i <= UpdateArchiveLimits::kMaxEntries; ++i)
        entries.append({QStringLiteral("many/%1").arg(i), {}});
    const std::optional<QString> refused = folder.install(entries);
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->contains(QStringLiteral("holds 20001 entries, more than the 20000"))) << refused->toStdString();
    folder.expectUntouched();
}

} // namespace
