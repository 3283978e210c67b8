// The Authenticode verifier against real osslsigncode signatures made by the
// fixture script, and against copies of them altered byte by byte.

#include "SignatureSurgery.h"
#include "support/SignedInstallerFixture.h"

#include "Setup/AuthenticodeVerifier.h"
#include "Setup/InstallerFile.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace fx = SignedInstallerFixture;
using Kind = AuthenticodeError::Kind;

namespace {

// Verifies signed installers and altered copies of them, and compares the verdict, the error kind
// and the user's message. Tests read a fixture, change bytes directly or through SignatureSurgery,
// write the copy to a temporary folder and pass its path to verify(). That helper folds the
// verifier's result or its AuthenticodeError into one Outcome, where ok tells which of the two was
// filled in. Later tests compare the verdicts with osslsigncode's and cover the coroutine form and
// the small helpers.
struct Outcome {
    bool ok = false;
    Kind kind = Kind::malformedSignature;
    QString detail;
    QString message;
    VerifiedAuthenticode result;
};

// The default settings come from the fixture and accept its test authority; the shipped policy has
// to be passed explicitly.
Outcome verify(const QString &path, const AuthenticodeTrustSettings &settings = fx::trustSettings())
{
    Outcome outcome;
    try {
        outcome.result = AuthenticodeVerifier::verifyHaltechInstaller(path, settings);
        outcome.ok = true;
    } catch (const AuthenticodeError &e) {
        outcome.kind = e.kind();
        outcome.detail = e.detail();
        outcome.message = e.userMessage();
    }
    return outcome;
}

class AuthenticodeVerifierTest : public ::testing::Test {
protected:
    // The folder belongs to the fixture object and is deleted with it, so altered copies do not
    // outlast their test.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        fx::writeAll(path, bytes);
        return path;
    }
    // Hands out the bytes as a copy in memory, so a test can alter them without touching the
    // fixture on disk.
    QByteArray fixture(const QString &name = QStringLiteral("pe32-rsa-sha256.exe"))
    {
        return fx::readAll(fx::path(name));
    }
    QTemporaryDir dir;
};

// PE header fields are little-endian: 0xDEADBEEF is stored as EF BE AD DE. The four bytes from
// `at` must already exist, because nothing here grows the array.
void putLE32(QByteArray &bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

} // namespace

TEST_F(AuthenticodeVerifierTest, EveryStandInVerifiesWithItsDigestAndSigner)
{
    struct Case {
        const char *file;
        const char *digest;
        const char *signer;
    };
    // Between them the files cover PE32 and PE32+, RSA and EC keys, and four digest algorithms.
    const Case cases[] = {
        {"pe32-rsa-sha256.exe", "SHA-256", "Lockin Pty Ltd"},
        {"pe32-rsa-sha1.exe", "SHA-1", "Lockin Pty Ltd"},
        {"pe32-ec-sha512.exe", "SHA-512", "HALTECH TEST SIGNING"},
        {"pe32plus-ec-sha384.exe", "SHA-384", "HALTECH TEST SIGNING"},
        {"pe32plus-rsa-sha512.exe", "SHA-512", "Lockin Pty Ltd"},
        {"pe32plus-rsa-sha256.exe", "SHA-256", "Lockin Pty Ltd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome outcome = verify(fx::path(QString::fromLatin1(c.file)));
        // Stops the test at the first refusal, since the result read below is filled in only on
        // success.
        ASSERT_TRUE(outcome.ok) << outcome.message.toStdString();
        EXPECT_EQ(outcome.result.digestAlgorithm, QLatin1String(c.digest));
        EXPECT_EQ(outcome.result.signerSummary, QLatin1String(c.signer));
    }
}

TEST_F(AuthenticodeVerifierTest, AnyChangedOrAddedSignedByteIsADigestMismatch)
{
    const QByteArray original = fixture();
    const PELayout layout = SignatureSurgery::layoutOf(original);

    QByteArray code = original;
    // Flips a single bit, the smallest change a digest has to notice.
    code[0x600] = static_cast<char>(code[0x600] ^ 0x01);
    QByteArray overlay = original;  // a byte of the carried packages
    // The certificate table starts at certTableOffset, so 100 bytes before it is still digested
    // content.
    overlay[static_cast<qsizetype>(layout.certTableOffset - 100)] ^= 0x40;
    // This byte lands behind the certificate table. Only the table itself is left out of the
    // digest, so data after it counts as a change.
    QByteArray appended = original + QByteArray(1, '\0');

    for (const auto &[name, bytes] : {std::pair{"code", code}, {"overlay", overlay}, {"appended", appended}}) {
        SCOPED_TRACE(name);
        const Outcome outcome = verify(write(QString::fromLatin1(name), bytes));
        ASSERT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.kind, Kind::digestMismatch);
        EXPECT_EQ(outcome.message, QStringLiteral("Haltech installer failed integrity verification (file contents do "
                                                  "not match its Authenticode signature)."));
    }
}

TEST_F(AuthenticodeVerifierTest, ChecksumAndBytesAfterTheSignatureInsideTheTableAreNotDigested)
{
    QByteArray file = fixture();
    const PELayout layout = SignatureSurgery::layoutOf(file);
    // The digest skips the checksum field, because signing a file changes its checksum; any value
    // must therefore pass.
    putLE32(file, static_cast<qsizetype>(layout.checksumOffset), 0xDEADBEEF);
    EXPECT_TRUE(verify(write(QStringLiteral("checksum.exe"), file)).ok);

    // Junk after the DER element, a second entry and any revision are ignored.
    const QByteArray pkcs7 = SignatureSurgery::signatureOf(file);
    // The DER element states its own length, so the 24 filler bytes lie outside it, and the table
    // that holds them is not part of the image digest. The 2 is the certificate type the verifier
    // accepts and 0x0077 an arbitrary revision.
    const QByteArray padded = SignatureSurgery::withSignature(file, pkcs7 + QByteArray(24, '\x5A'), 2, 0x0077);
    EXPECT_TRUE(verify(write(QStringLiteral("junk.exe"), padded)).ok);
}

TEST_F(AuthenticodeVerifierTest, PaddingInTheUnsignedCertificateListCostsOnlyItsBytes)
{
    // The certificate list lies outside everything signed, so anyone can pad
    // it: two million elements that cannot be certificates must neither be
    // copied one by one nor handed to the X.509 parser.
    const QByteArray file = fixture();
    const QByteArray certificates = SignatureSurgery::certificatesContentOf(file);
    ASSERT_FALSE(certificates.isEmpty());
    struct Case {
        const char *name;
        QByteArray element;
    };
    // Neither element has the three children of a certificate: the first has none, the second has
    // one.
    const Case cases[] = {
        {"empty SEQUENCEs", QByteArray::fromHex("3000")},
        {"SEQUENCEs of an empty SEQUENCE", QByteArray::fromHex("30023000")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases come to 4,000,000 bytes: two million copies of the two-byte element or one
        // million of the four-byte one.
        const QByteArray padding = c.element.repeated(4'000'000 / c.element.size());
        // The padding goes in front of the real certificates, so the walk has to get past it
        // before it can find the signer.
        const QString path = write(QStringLiteral("padded.exe"),
                                   SignatureSurgery::withCertificatesContent(file, padding + certificates));
        // Started after the file is written, so that only verification is timed.
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = verify(path);
        const qint64 elapsedMs = clock.elapsed();
        EXPECT_TRUE(outcome.ok) << outcome.message.toStdString();
        EXPECT_LT(elapsedMs, 500) << "verification took " << elapsedMs << " ms";
    }
}

TEST_F(AuthenticodeVerifierTest, EditedSignedAttributesAreRefused)
{
    const QByteArray file = fixture();
    const QByteArray pkcs7 = SignatureSurgery::signatureOf(file);
    const ParsedSignedData parsed = AuthenticodeVerifier::parseSignedData(pkcs7);
    // These are the attributes in their signed form, which starts with the SET tag, while the file
    // has another tag there. Searching without the first byte finds them in the raw signature.
    const QByteArray attrs(reinterpret_cast<const char *>(parsed.signedAttrsAsSet.data()),
                           static_cast<qsizetype>(parsed.signedAttrsAsSet.size()));
    const QByteArray digest(reinterpret_cast<const char *>(parsed.messageDigestAttr.data()),
                            static_cast<qsizetype>(parsed.messageDigestAttr.size()));
    const qsizetype attrsAt = pkcs7.indexOf(attrs.mid(1));  // the set differs only in its first byte
    ASSERT_GT(attrsAt, 0);

    // The program name "Haltech NSP" sits in a signed attribute.
    QByteArray renamed = pkcs7;
    // Searching from the attributes onward keeps the edit out of anything that comes before them
    // in the signature.
    const qsizetype nameAt = renamed.indexOf("Haltech NSP", attrsAt);
    ASSERT_GT(nameAt, 0);
    // One letter replaced by another leaves every DER length valid, so the structure still parses
    // and only the signature over the attributes breaks.
    renamed[nameAt] = 'W';
    Outcome outcome = verify(write(QStringLiteral("renamed.exe"), SignatureSurgery::withSignature(file, renamed)));
    ASSERT_FALSE(outcome.ok);
    // Not a digest mismatch: the file's contents are unchanged, and it is the signature itself
    // that fails.
    EXPECT_EQ(outcome.kind, Kind::malformedSignature);

    QByteArray redigested = pkcs7;
    const qsizetype digestAt = redigested.indexOf(digest, attrsAt);
    redigested[digestAt] = static_cast<char>(redigested[digestAt] ^ 0xFF);
    outcome = verify(write(QStringLiteral("redigested.exe"), SignatureSurgery::withSignature(file, redigested)));
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.kind, Kind::malformedSignature);
    // The changed attribute breaks the signature over the attributes as well, so this detail shows
    // that the digest comparison is the one reported.
    EXPECT_EQ(outcome.detail, QStringLiteral("SignerInfo messageDigest mismatch"));
}

TEST_F(AuthenticodeVerifierTest, ChainNameAndUsageRulesRefuseTheWrongSigners)
{
    Outcome outcome = verify(fx::path(QStringLiteral("untrusted-authority.exe")));
    EXPECT_EQ(outcome.kind, Kind::untrustedChain);
    // The part in brackets is OpenSSL's own reason, passed on to the user.
    EXPECT_EQ(outcome.message, QStringLiteral("Haltech installer certificate chain is not trusted (unable to get local "
                                              "issuer certificate)."));

    outcome = verify(fx::path(QStringLiteral("other-publisher.exe")));
    EXPECT_EQ(outcome.kind, Kind::unexpectedSigner);
    // The name found in the certificate is shown, so the user can see who did sign the file.
    EXPECT_EQ(outcome.message,
              QStringLiteral("Haltech installer was signed by an unexpected publisher (Example Tools Ltd)."));

    outcome = verify(fx::path(QStringLiteral("nameless-publisher.exe")));
    EXPECT_EQ(outcome.kind, Kind::unexpectedSigner);
    // A certificate without a usable name is refused with this word in the name's place.
    EXPECT_EQ(outcome.detail, QStringLiteral("unknown"));

    outcome = verify(fx::path(QStringLiteral("no-codesign-usage.exe")));
    EXPECT_FALSE(outcome.ok);
    // A wrong key usage shares its kind with an untrusted chain; only the detail tells them apart.
    EXPECT_EQ(outcome.kind, Kind::untrustedChain);
    EXPECT_EQ(outcome.detail, QStringLiteral("signer certificate is not valid for code signing"));

    // The shipped policy trusts the system's store only, which lacks the test root.
    outcome = verify(fx::path(QStringLiteral("pe32-rsa-sha256.exe")), AuthenticodeTrustSettings{});
    EXPECT_EQ(outcome.kind, Kind::untrustedChain);

    // An authority that cannot be loaded leaves no trust object to evaluate.
    AuthenticodeTrustSettings unreadable = fx::trustSettings();
    // Nothing writes this file, so loading the authority fails.
    unreadable.trustedAuthorityFiles = {dir.filePath(QStringLiteral("absent-root.pem"))};
    outcome = verify(fx::path(QStringLiteral("pe32-rsa-sha256.exe")), unreadable);
    EXPECT_EQ(outcome.kind, Kind::untrustedChain);
    EXPECT_EQ(outcome.message, QStringLiteral("Haltech installer certificate chain is not trusted "
                                              "(SecTrustCreateWithCertificates failed (-2))."));

    // The publisher rule is configuration too.
    AuthenticodeTrustSettings other = fx::trustSettings();
    // In lower case and without "Ltd", yet it admits "Example Tools Ltd": a listed name may match
    // part of the signer's, in any case. The list replaces the default one, so the usual publisher
    // is now refused.
    other.allowedSignerNames = {QStringLiteral("example tools")};
    EXPECT_TRUE(verify(fx::path(QStringLiteral("other-publisher.exe")), other).ok);
    EXPECT_EQ(verify(fx::path(QStringLiteral("pe32-rsa-sha256.exe")), other).kind, Kind::unexpectedSigner);
}

TEST_F(AuthenticodeVerifierTest, HeaderFaultsNameTheirKind)
{
    const QByteArray good = fixture();
    const PELayout layout = SignatureSurgery::layoutOf(good);
    // The checksum lies 64 bytes into the optional header, behind the 4-byte PE signature and the
    // 20-byte COFF header: 4 + 20 + 64 = 88.
    const qsizetype peAt = static_cast<qsizetype>(layout.checksumOffset - 88);
    // The entry is two 32-bit values: the table's file offset, then its size at entryAt + 4.
    const qsizetype entryAt = static_cast<qsizetype>(layout.securityDirEntryOffset);

    QByteArray noMZ = good;
    noMZ[0] = 'X';
    QByteArray badMagic = good;
    // The optional header's magic follows the 24 bytes of PE signature and COFF header. 07 01
    // reads as 0x107, which is neither PE32 (0x10B) nor PE32+ (0x20B).
    badMagic[peAt + 24] = 0x07;
    badMagic[peAt + 25] = 0x01;
    QByteArray noPE = good;
    noPE[peAt] = 'Q';
    QByteArray zeroEntry = good;
    putLE32(zeroEntry, entryAt, 0);
    putLE32(zeroEntry, entryAt + 4, 0);
    QByteArray pastEnd = good;
    // The size now claims eight bytes more than the table has. A table that does not fit in the
    // file counts as no signature, not as a malformed one.
    putLE32(pastEnd, entryAt + 4, static_cast<quint32>(layout.certTableSize + 8));
    QByteArray tiny = good.left(255);
    const QByteArray pkcs7 = SignatureSurgery::signatureOf(good);
    const QByteArray typeOne = SignatureSurgery::withSignature(good, pkcs7, 1);
    QByteArray longEntry = good;
    // The table's first field is the entry's own length, here one byte more than the table holds.
    putLE32(longEntry, static_cast<qsizetype>(layout.certTableOffset), static_cast<quint32>(layout.certTableSize + 1));
    // The outer DER length still counts the 40 bytes cut off, so the reader runs out of data.
    QByteArray truncatedPayload = SignatureSurgery::withSignature(good, pkcs7.left(pkcs7.size() - 40));

    struct Case {
        const char *name;
        QByteArray bytes;
        Kind kind;
        const char *detail;
    };
    // The type and the length of an entry are refused with the same text, which is why the
    // overlong entry names type 2 although that type is accepted elsewhere.
    const Case cases[] = {
        {"tiny", tiny, Kind::notPEFile, ""},
        {"no MZ", noMZ, Kind::notPEFile, ""},
        {"magic 0x107", badMagic, Kind::notPEFile, ""},
        {"no PE signature", noPE, Kind::notPEFile, ""},
        {"no certificate entry", zeroEntry, Kind::unsignedFile, ""},
        {"table past the end", pastEnd, Kind::unsignedFile, ""},
        {"certificate type 1", typeOne, Kind::malformedSignature, "unsupported WIN_CERTIFICATE type 1"},
        {"entry longer than table", longEntry, Kind::malformedSignature, "unsupported WIN_CERTIFICATE type 2"},
        {"DER runs past payload", truncatedPayload, Kind::malformedSignature, "ASN.1 length out of bounds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = verify(write(QStringLiteral("case.exe"), c.bytes));
        ASSERT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.detail, QLatin1String(c.detail));
    }
    EXPECT_EQ(verify(write(QStringLiteral("tiny.exe"), tiny)).message,
              QStringLiteral("Downloaded file is not a valid Windows executable."));
    EXPECT_EQ(verify(fx::path(QStringLiteral("unsigned.exe"))).message,
              QStringLiteral("Haltech installer is not digitally signed (Authenticode signature missing)."));
}

TEST_F(AuthenticodeVerifierTest, AMissingFileIsAFileSystemError)
{
    // Called directly, because verify() turns only AuthenticodeError into an Outcome and would let
    // this exception through.
    EXPECT_THROW(AuthenticodeVerifier::verifyHaltechInstaller(dir.filePath(QStringLiteral("absent.exe")),
                                                              fx::trustSettings()),
                 FileSystemError);
}

TEST_F(AuthenticodeVerifierTest, ResignedSignaturesFollowTheSerialAndDigestRules)
{
    const QByteArray file = fixture();
    const QString key = fx::path(QStringLiteral("pki/leaf-rsa.key"));

    // An image digest of SHA-256 under a SHA-1 signer digest names the image's.
    SignatureSurgery::ResignOptions sha1Signer;
    sha1Signer.signerDigest = DigestAlg::sha1;
    Outcome outcome = verify(write(QStringLiteral("sha1.exe"), SignatureSurgery::resign(file, key, sha1Signer)));
    ASSERT_TRUE(outcome.ok) << outcome.message.toStdString();
    EXPECT_EQ(outcome.result.digestAlgorithm, QStringLiteral("SHA-256"));

    SignatureSurgery::ResignOptions zeroSerial;
    // The same serial with an extra zero byte in front must still find its certificate.
    zeroSerial.serialWithLeadingZero = true;
    outcome = verify(write(QStringLiteral("zero.exe"), SignatureSurgery::resign(file, key, zeroSerial)));
    EXPECT_TRUE(outcome.ok) << outcome.message.toStdString();

    // Two certificates carry the signer's serial: the later one is the signer.
    const QByteArray leaf = SignatureSurgery::certificateDER(fx::path(QStringLiteral("pki/leaf-rsa.pem")));
    const QByteArray twin = SignatureSurgery::certificateDER(fx::path(QStringLiteral("pki/leaf-twin.pem")));
    const QByteArray inter = SignatureSurgery::certificateDER(fx::path(QStringLiteral("pki/inter.pem")));
    SignatureSurgery::ResignOptions leafLast;
    // The file is signed with the leaf's key, so success here shows that the leaf was chosen over
    // its twin, although the twin comes first.
    leafLast.certificates = {twin, inter, leaf};
    outcome = verify(write(QStringLiteral("leaflast.exe"), SignatureSurgery::resign(file, key, leafLast)));
    EXPECT_TRUE(outcome.ok) << outcome.message.toStdString();
    SignatureSurgery::ResignOptions twinLast;
    twinLast.certificates = {leaf, inter, twin};
    outcome = verify(write(QStringLiteral("twinlast.exe"), SignatureSurgery::resign(file, key, twinLast)));
    EXPECT_EQ(outcome.kind, Kind::malformedSignature);

    // Certificates missing altogether.
    SignatureSurgery::ResignOptions noSigner;
    // Only the intermediate is left, and its serial is not the signer's.
    noSigner.certificates = {inter};
    outcome = verify(write(QStringLiteral("nosigner.exe"), SignatureSurgery::resign(file, key, noSigner)));
    EXPECT_EQ(outcome.detail, QStringLiteral("signer certificate not found in PKCS#7"));

    // Signed with another key: the certificate's key does not match.
    outcome = verify(write(QStringLiteral("wrongkey.exe"),
                           SignatureSurgery::resign(file, fx::path(QStringLiteral("pki/leaf-other-name.key")), {})));
    EXPECT_EQ(outcome.kind, Kind::malformedSignature);
}

TEST_F(AuthenticodeVerifierTest, OsslsigncodeAgreesOnEveryVerdict)
{
    const QByteArray good = fixture();
    QByteArray flipped = good;
    flipped[0x600] = static_cast<char>(flipped[0x600] ^ 0x01);
    QStringList files;
    for (const QString &name : fx::validInstallers())
        files << fx::path(name);
    // The files refused for their publisher's name are not added here: the command below does not
    // ask the tool to check a name, so the two verdicts could differ.
    files << fx::path(QStringLiteral("untrusted-authority.exe")) << fx::path(QStringLiteral("no-codesign-usage.exe"))
          << fx::path(QStringLiteral("unsigned.exe")) << write(QStringLiteral("flipped.exe"), flipped)
          << write(QStringLiteral("appended.exe"), good + "x");

    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        QProcess tool;
        // osslsigncode has to be on the PATH; if it cannot be started, the assertion below fails
        // the test instead of counting as a refusal.
        tool.start(QStringLiteral("osslsigncode"),
                   {QStringLiteral("verify"), QStringLiteral("-CAfile"), fx::path(QStringLiteral("pki/root.pem")),
                    QStringLiteral("-in"), file});
        ASSERT_TRUE(tool.waitForFinished(30000));
        // A crash of the tool counts as a refusal too, as its exit code means nothing then.
        const bool toolAccepts = tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
        EXPECT_EQ(verify(file).ok, toolAccepts);
    }
}

// QCoro's waitFor never returns from a task that throws, so the failure is
// caught inside a coroutine of the test.
QCoro::Task<QString> kindOfFailure(QCoro::Task<VerifiedAuthenticode> task)
{
    try {
        co_await task;
    } catch (const AuthenticodeError &e) {
        co_return e.userMessage();
    }
    // An empty string means the task ended without an error, so a file wrongly accepted fails the
    // comparison in the caller.
    co_return QString();
}

TEST_F(AuthenticodeVerifierTest, TheAsyncFormRunsOffTheEventLoopAndKeepsTheErrorType)
{
    const VerifiedAuthenticode result = QCoro::waitFor(AuthenticodeVerifier::verifyHaltechInstallerAsync(
        fx::path(QStringLiteral("pe32plus-ec-sha384.exe")), fx::trustSettings()));
    EXPECT_EQ(result.digestAlgorithm, QStringLiteral("SHA-384"));
    // The message can only come back if the exception was caught as an AuthenticodeError, so
    // comparing it also shows that the type survived the way through the task.
    const QString failure = QCoro::waitFor(kindOfFailure(AuthenticodeVerifier::verifyHaltechInstallerAsync(
        fx::path(QStringLiteral("unsigned.exe")), fx::trustSettings())));
    EXPECT_EQ(failure, QStringLiteral("Haltech installer is not digitally signed (Authenticode signature missing)."));
}

TEST(AuthenticodeSignerRule, NamesTheMakerInAnyCase)
{
    EXPECT_TRUE(AuthenticodeVerifier::isAllowedHaltechSigner(QStringLiteral("HALTECH ENGINEERING")));
    EXPECT_TRUE(AuthenticodeVerifier::isAllowedHaltechSigner(QStringLiteral("Lockin Pty Ltd")));
    // Part of an allowed name is not enough: the signer has to carry the whole listed name.
    EXPECT_FALSE(AuthenticodeVerifier::isAllowedHaltechSigner(QStringLiteral("Lockin Pty")));
    // A certificate without a name must not pass. An empty string is contained in any other, so a
    // comparison made the wrong way round would let it through.
    EXPECT_FALSE(AuthenticodeVerifier::isAllowedHaltechSigner(QString()));
}

TEST(AuthenticodeByteHelpers, SerialsAndComparisons)
{
    using namespace AuthenticodeVerifier;
    // Every leading zero goes, not just one, and none is kept for the set top bit of 80. The
    // result serves for comparing serials and is no longer a valid DER integer.
    EXPECT_EQ(stripLeadingZero(QByteArray::fromHex("00008001")), QByteArray::fromHex("8001"));
    EXPECT_EQ(stripLeadingZero(QByteArray::fromHex("00")), QByteArray::fromHex("00"));
    // The last byte stays even when it is zero, so a serial of zero does not become empty.
    EXPECT_EQ(stripLeadingZero(QByteArray::fromHex("0000")), QByteArray::fromHex("00"));
    EXPECT_TRUE(constantTimeEqual(QByteArray::fromHex("a1b2"), QByteArray::fromHex("a1b2")));
    EXPECT_FALSE(constantTimeEqual(QByteArray::fromHex("a1b2"), QByteArray::fromHex("a1b3")));
    // Different lengths are unequal even when the shorter value is the start of the longer.
    EXPECT_FALSE(constantTimeEqual(QByteArray::fromHex("a1"), QByteArray::fromHex("a1b2")));
    EXPECT_EQ(AuthenticodeError::malformedSignature(QStringLiteral("x")),
              AuthenticodeError::malformedSignature(QStringLiteral("x")));
    // The same detail under another kind is a different error.
    EXPECT_FALSE(AuthenticodeError::malformedSignature(QStringLiteral("x"))
                 == AuthenticodeError::untrustedChain(QStringLiteral("x")));
}
