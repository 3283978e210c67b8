// The three naming parsers, as tables, plus the version of the real
// stand-in program built with a version resource.

#include "support/SignedInstallerFixture.h"

#include "Setup/PEVersionReader.h"

#include <gtest/gtest.h>

namespace {

QByteArray fixedInfo(quint16 a, quint16 b, quint16 c, quint16 d)
{
    QByteArray bytes = QByteArray::fromHex("bd04effe00000100");
    for (quint16 v : {b, a, d, c}) {
        bytes.append(static_cast<char>(v & 0xFF));
        bytes.append(static_cast<char>(v >> 8));
    }
    return bytes + QByteArray(8, '\0');
}

// text("") is a present but empty string and so differs from std::nullopt, which the header table
// needs for an empty header.
std::optional<QString> text(const char *s)
{
    return QString::fromUtf8(s);
}

} // namespace

// The signature may stand anywhere in the bytes. A fourth part of zero is left out, while a zero
// before a nonzero fourth part stays, as in 1.2.0.4. If the first three parts are all zero there
// is no version, whatever the fourth says.
TEST(PEVersionReader, FixedFileInfoVersions)
{
    using PEVersionReader::parseFixedFileInfoVersion;
    EXPECT_EQ(parseFixedFileInfoVersion(QByteArray("junk") + fixedInfo(1, 2, 3, 0)), text("1.2.3"));
    EXPECT_EQ(parseFixedFileInfoVersion(fixedInfo(1, 2, 0, 4)), text("1.2.0.4"));
    EXPECT_EQ(parseFixedFileInfoVersion(fixedInfo(0, 0, 1, 0)), text("0.0.1"));
    EXPECT_EQ(parseFixedFileInfoVersion(fixedInfo(0, 0, 0, 7)), std::nullopt);
    // Twenty-three bytes are refused although the version itself ends at byte 16: the record must
    // be there in full up to byte 24.
    EXPECT_EQ(parseFixedFileInfoVersion(fixedInfo(1, 2, 3, 4).left(23)), std::nullopt);
    // A stray signature first decides; the real record is never looked at.
    EXPECT_EQ(parseFixedFileInfoVersion(fixedInfo(9, 9, 9, 9).left(20) + fixedInfo(1, 2, 3, 4)), text("9.9.9.9"));
    EXPECT_EQ(parseFixedFileInfoVersion(QByteArray::fromHex("bd04ef") + fixedInfo(0, 0, 0, 0)), std::nullopt);
}

// The parser gets the whole program, so it has to find the version record among code and other
// resources, in both the 32-bit and the 64-bit layout.
TEST(PEVersionReader, TheStandInProgramNamesItsResourceVersion)
{
    for (const char *file : {"standin-pe32.exe", "standin-pe32plus.exe"}) {
        const QByteArray bytes = SignedInstallerFixture::readAll(SignedInstallerFixture::path(QString::fromLatin1(file)));
        EXPECT_EQ(PEVersionReader::parseFixedFileInfoVersion(bytes), text("5.4.3.21")) << file;
    }
}

TEST(PEVersionReader, VersionsInFileNames)
{
    using PEVersionReader::parseVersion;
    // At least three numbers are needed, so 1.2 is no version. At most four are taken, so
    // 1.2.3.4.5 gives 1.2.3.4.
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"NexusInstallPackageWeb_V1.2.3.exe", text("1.2.3")},
        {"NSPSetup_5.4.3.21.msi", text("5.4.3.21")},
        {"Setup-1.2.exe", std::nullopt},
        {"build1.2.3.4.5.exe", text("1.2.3.4")},
        {"noversion.exe", std::nullopt},
    };
    for (const auto &[name, expected] : cases)
        EXPECT_EQ(parseVersion(QString::fromLatin1(name)), expected) << name;
}

TEST(PEVersionReader, ContentDispositionFileNames)
{
    using PEVersionReader::parseContentDispositionFilename;
    // The extended filename* wins wherever it stands in the header. If its percent codes or its
    // UTF-8 are broken, the plain filename is used, and without one there is no name. Folders
    // before a forward slash are cut off.
    const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
        {std::nullopt, std::nullopt},
        {text(""), std::nullopt},
        {text("attachment; filename*=UTF-8''Nexus%20Setup.exe"), text("Nexus Setup.exe")},
        {text("attachment; filename*=UTF-8''Bad%zzName.exe; filename=\"Plain.exe\""), text("Plain.exe")},
        {text("attachment; filename*=UTF-8''Bad%zzName.exe"), std::nullopt},
        {text("attachment; filename*=UTF-8''Bad%ff.exe"), std::nullopt},  // not UTF-8
        {text("attachment; filename=\"Plain.exe\"; filename*=UTF-8''Ext.exe"), text("Ext.exe")},
        {text("attachment; filename*=UTF-8''Quoted.exe\""), text("Quoted.exe\"")},
        {text("attachment; filename*=UTF-8'en'Tagged.exe; filename=Plain.exe"), text("Plain.exe")},
        {text("attachment; filename=\"NSP Setup.exe\""), text("NSP Setup.exe")},
        {text("attachment; FILENAME=\"a;b.exe\""), text("a")},
        {text("attachment; filename=\"\"\""), std::nullopt},
        {text("attachment; filename=\"dir/sub/Setup.exe\""), text("Setup.exe")},
        {text("attachment; filename=dir\\Setup.exe"), text("dir\\Setup.exe")},
        {text("inline"), std::nullopt},
    };
    for (const auto &[header, expected] : cases)
        EXPECT_EQ(parseContentDispositionFilename(header), expected) << header.value_or(QStringLiteral("<none>")).toStdString();
}
