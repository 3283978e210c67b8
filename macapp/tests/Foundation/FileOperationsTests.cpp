#include "Foundation/FileOperations.h"
#include "support/TempDir.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(FileOperationsTest, DigestsOfBytesAndOfFilesAgree)
{
    TempDir dir;
    const QString abc = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(QByteArrayView("abc")), abc);
    EXPECT_EQ(sha256HexOfFile(dir.writeFile(QStringLiteral("abc.txt"), "abc")), abc);
    EXPECT_EQ(sha256HexOfFile(dir.filePath(QStringLiteral("missing"))), std::nullopt);
}

TEST(FileOperationsTest, PrivateFoldersAreUnpredictableAndOnlyForThisUser)
{
    TempDir dir;
    const QString first = makePrivateDirectory(dir.path(), QStringLiteral("Orvane-Diagnostics-x-"));
    const QString second = makePrivateDirectory(dir.path(), QStringLiteral("Orvane-Diagnostics-x-"));
    EXPECT_NE(first, second);
    EXPECT_TRUE(QFileInfo(first).fileName().startsWith(QLatin1String("Orvane-Diagnostics-x-")));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}
