/*
 * Turns the installer's footer into a list of records, picks one package for each of three name
 * prefixes, and copies the payloads out. All three must be found before the first file is written,
 * and each payload must begin with the OLE signature before its output is opened. Errors travel as
 * InstallerExtractorError or FileSystemError from the step that met them. A separate path looks
 * only at the folder and reports packages already extracted there, using the same prefixes and the
 * same signature test.
 */
#include "Setup/InstallerExtractor.h"

#include "Foundation/BackgroundWork.h"
#include "Foundation/FileOperations.h"
#include "Foundation/FileOperations.h"
#include "Setup/InstallerFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

constexpr quint64 kMinimumInstallerBytes = 65;
// Bounds both the memory and the time of the scan; a shorter file is read whole.
constexpr quint64 kFooterScanBytes = 2 * 1024 * 1024;
constexpr std::size_t kCopyChunkBytes = 1024 * 1024;
// Three little-endian 32-bit fields come before the name: payload size, payload offset and name
// length in UTF-16 units.
constexpr qsizetype kRecordHeaderBytes = 12;
// The name limits count UTF-16 units, not bytes, so an accepted name takes 8 to 520 bytes.
constexpr quint32 kMinimumNameUnits = 4;
constexpr quint32 kMaximumNameUnits = 260;
constexpr quint64 kMinimumPayloadBytes = 16;
constexpr unsigned char kOLEMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Builds the value byte by byte, so neither alignment nor the host's byte order matters: 10 00 02
// 00 gives 0x00020010, or 131088. The caller must keep at + 4 within the data.
quint32 le32(QByteArrayView data, qsizetype at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + at;
    return static_cast<quint32>(p[0]) | (static_cast<quint32>(p[1]) << 8) | (static_cast<quint32>(p[2]) << 16)
        | (static_cast<quint32>(p[3]) << 24);
}

// The order must match the fields of ExtractedMSIs, which both extraction and the folder lookup
// fill by index.
const char *const kRequiredPrefixes[] = {InstallerExtractor::kNSPPrefix, InstallerExtractor::kUpdaterPrefix,
                                         InstallerExtractor::kDLVPrefix};

// A file that is shorter than eight bytes or cannot be read counts as no match, so the folder
// lookup passes over it instead of failing.
bool startsWithOLEMagic(const QString &path)
{
    try {
        InstallerReadFile file(path);
        unsigned char head[8];
        return file.read(0, head, sizeof head) == sizeof head && std::memcmp(head, kOLEMagic, sizeof head) == 0;
    } catch (const FileSystemError &) {
        return false;
    }
}

// canonicalFilePath resolves symbolic links but is empty for a path that does not exist; the given
// path is then kept.
QString resolvedPath(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

} // namespace

InstallerExtractorError::InstallerExtractorError(Kind kind, const QString &message)
    : OrvaneError(kDomain, static_cast<int>(kind), message), m_kind(kind)
{
}

// Puts the prefix and the names found both into the message and into fields, so callers need not
// parse the text.
InstallerExtractorError InstallerExtractorError::missingRequiredEntry(const QString &prefix,
                                                                      const QStringList &foundMSIs)
{
    const QString found = foundMSIs.isEmpty() ? QStringLiteral("none") : foundMSIs.join(QStringLiteral(", "));
    InstallerExtractorError error(Kind::missingRequiredEntry,
                                  QStringLiteral("Could not find the expected ") + prefix
                                      + QStringLiteral(" installer package inside the Haltech download (found: ") + found
                                      + QStringLiteral("). Haltech may have changed their installer layout; check for "
                                                       "an Orvane update."));
    error.m_prefix = prefix;
    error.m_foundMSIs = foundMSIs;
    return error;
}

InstallerExtractorError InstallerExtractorError::invalidOLEMagic(const QString &fileName, const QString &foundHex)
{
    InstallerExtractorError error(Kind::invalidOLEMagic,
                                  fileName + QStringLiteral(" does not start with a valid Windows installer header (got ")
                                      + foundHex + QStringLiteral(")."));
    error.m_fileName = fileName;
    error.m_foundHex = foundHex;
    return error;
}

InstallerExtractorError InstallerExtractorError::readFailure(const QString &detail)
{
    InstallerExtractorError error(Kind::readFailure, QStringLiteral("Failed reading installer payload: ") + detail);
    error.m_detail = detail;
    return error;
}

InstallerExtractorError InstallerExtractorError::fileTooSmall()
{
    return InstallerExtractorError(Kind::fileTooSmall, QStringLiteral("Installer file is too small or empty."));
}

namespace InstallerExtractor {

ExtractedMSIs extractRequiredMSIs(const QString &installer, const QString &destinationFolder,
                                  const ProgressCallback &onProgress)
{
    // Selection is finished for all three prefixes before the folder is created, so a missing
    // package throws with nothing written.
    const QList<InstallerEntry> entries = parseFooterEntries(installer);
    QList<InstallerEntry> chosen;
    for (const char *prefix : kRequiredPrefixes)
        chosen.append(findMSIEntry(entries, QString::fromLatin1(prefix)));

    createDirectories(destinationFolder);

    InstallerReadFile source(installer);
    QStringList extracted;
    for (const InstallerEntry &entry : chosen) {
        // An empty std::function would throw when called, so the callback is optional only through
        // this test.
        if (onProgress)
            onProgress(QStringLiteral("Extracting ") + entry.fileName + QStringLiteral("..."));
        // Each package is committed on its own: if a later one fails, those already extracted stay
        // in the folder.
        extracted.append(extractAndValidateMSI(entry, source, destinationFolder));
    }
    return {extracted[0], extracted[1], extracted[2]};
}

QCoro::Task<ExtractedMSIs> extractRequiredMSIsAsync(QString installer, QString destinationFolder,
                                                   ProgressCallback onProgress)
{
    // The strings and the callback are moved into the closure, so the work does not depend on the
    // caller's objects staying alive.
    return runInBackground<ExtractedMSIs>([installer = std::move(installer),
                                           destinationFolder = std::move(destinationFolder),
                                           onProgress = std::move(onProgress)] {
        return extractRequiredMSIs(installer, destinationFolder, onProgress);
    });
}

// All or nothing: one absent package makes the whole answer empty. Subfolders are not searched.
std::optional<ExtractedMSIs> findExistingExtractedMSIs(const QString &folder)
{
    if (!QFileInfo(folder).isDir())
        return std::nullopt;
    QStringList listing;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext())
        listing.append(it.next());

    QStringList found;
    for (const char *prefix : kRequiredPrefixes) {
        const QString lowerPrefix = QString::fromLatin1(prefix).toLower();
        QString match;
        for (const QString &path : listing) {
            const QString name = QFileInfo(path).fileName().toLower();
            // The name tests come first, so only files with a fitting name are opened. If several
            // fit, the first one listed wins, and the listing is not sorted.
            if (name.startsWith(lowerPrefix) && name.endsWith(QLatin1String(".msi")) && startsWithOLEMagic(path)) {
                match = path;
                break;
            }
        }
        if (match.isEmpty())
            return std::nullopt;
        found.append(resolvedPath(match));
    }
    return ExtractedMSIs{found[0], found[1], found[2]};
}

QList<InstallerEntry> parseFooterEntries(const QString &installer)
{
    const quint64 size = InstallerFiles::sizeAttribute(installer);
    if (size < kMinimumInstallerBytes)
        throw InstallerExtractorError::fileTooSmall();

    InstallerReadFile file(installer);
    // A 10 MiB file is read from 8 MiB on; a 1 MiB file from its start.
    const quint64 tailLength = std::min(size, kFooterScanBytes);
    QByteArray tail(static_cast<qsizetype>(tailLength), Qt::Uninitialized);
    const std::size_t got = file.read(size - tailLength, tail.data(), static_cast<std::size_t>(tailLength));
    if (got == 0)
        throw InstallerExtractorError::readFailure(QStringLiteral("Could not read installer footer."));
    tail.truncate(static_cast<qsizetype>(got));
    // A short read leaves the tail's start where it was; the scan measures
    // positions from the end of the data actually read.
    const quint64 tailEnd = size - tailLength + got;
    // Passing the end of the data read keeps positions right. With a size of 5,000,000 the tail
    // starts at 2,902,848; if only 1,000,000 bytes come back, tailEnd is 3,902,848, and
    // subtracting the tail's length gives 2,902,848 again.
    return parseFooterEntries(tail, tailEnd, signedRegionsOf(file));
}

SignedRegions signedRegionsOf(InstallerReadFile &installer)
{
    try {
        return SignedRegions::of(PEImageLayout::readLayout(installer));
    } catch (const PEFormatError &) {
        // Without a readable PE layout no region counts as signed, so the scan accepts no record
        // and the search for a package then reports it missing.
        return SignedRegions::none();
    }
}

// Tries a record at each byte position, since nothing marks where records begin. Cheap numeric
// tests run first, then the name is decoded, then signature coverage is tested. totalFileSize must
// be at least the tail's length, or the start position would wrap around.
QList<InstallerEntry> parseFooterEntries(QByteArrayView tail, quint64 totalFileSize, const SignedRegions &signedBytes)
{
    QList<InstallerEntry> entries;
    const qsizetype n = tail.size();
    if (n < 16)
        return entries;
    const quint64 tailStart = totalFileSize - static_cast<quint64>(n);

    // A full tail holds about a hundred thousand minimal records; a hash set
    // keeps the duplicate test constant so the scan stays one linear pass.
    std::unordered_set<quint64> takenOffsets;
    qsizetype p = 0;
    // Sixteen bytes hold the three header fields and a little of the name; nameEnd is checked
    // separately against the real length.
    while (p + 16 <= n) {
        const quint64 size = le32(tail, p);
        const quint64 offset = le32(tail, p + 4);
        const quint32 units = le32(tail, p + 8);
        // For "NSPSetup.msi", 12 units at p = 100, the name ends at 100 + 12 + 24 = 136.
        const qsizetype nameEnd = p + kRecordHeaderBytes + 2 * static_cast<qsizetype>(units);
        // Size and offset come from 32-bit fields but are held in 64 bits, so their sum cannot
        // wrap and slip under the file size. A payload offset already taken is refused, so the
        // first record that names it wins.
        const bool plausible = units >= kMinimumNameUnits && units <= kMaximumNameUnits
            && size >= kMinimumPayloadBytes && size < totalFileSize && offset != 0
            && offset + size <= totalFileSize && nameEnd <= n && !takenOffsets.contains(offset);
        if (plausible) {
            const std::optional<QString> name =
                decodePrintableUTF16LE(tail.sliced(p + kRecordHeaderBytes, 2 * static_cast<qsizetype>(units)));
            // The record's position is relative to the tail and needs tailStart added; the payload
            // offset already counts from the start of the file.
            if (name && name->contains(QLatin1Char('.')) && !leafFileName(*name).isEmpty()
                && signedBytes.covers(tailStart + static_cast<quint64>(p), static_cast<quint64>(nameEnd - p))
                && signedBytes.covers(offset, size)) {
                takenOffsets.insert(offset);
                entries.append({*name, leafFileName(*name), offset, size});
                // Jumps past the accepted record, so its own bytes are not tried again as the
                // start of another.
                p = nameEnd;
                continue;
            }
        }
        ++p;
    }
    return entries;
}

// Accepts only units from 0x20 to 0x7E: bytes 4E 00 give "N", while 4E 01 is 0x014E and rejects
// the whole name. This strictness keeps most chance matches in binary data out of the list.
std::optional<QString> decodePrintableUTF16LE(QByteArrayView bytes)
{
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    QString text;
    text.reserve(bytes.size() / 2);
    for (qsizetype i = 0; i < bytes.size(); i += 2) {
        const unsigned unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit < 0x20 || unit > 0x7E)
            return std::nullopt;
        text.append(QChar(static_cast<char16_t>(unit)));
    }
    return text;
}

// Treats both slash kinds as separators and ignores empty parts: "pkg\NSPSetup.msi" gives
// "NSPSetup.msi", "pkg\" gives "pkg", and separators alone give an empty string. Extraction uses
// this leaf, so folders named in a record do not shape the output path.
QString leafFileName(const QString &name)
{
    QString normalized = name;
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList parts = normalized.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

// Makes two passes, so a name that starts with the prefix beats an earlier one that merely
// contains it: for "DLVSetup", "DLVSetup2.msi" is chosen even after "OldDLVSetup.msi". Within a
// pass the first in footer order wins, and case is ignored.
InstallerEntry findMSIEntry(const QList<InstallerEntry> &entries, const QString &prefix)
{
    QList<InstallerEntry> candidates;
    for (const InstallerEntry &entry : entries) {
        if (entry.fileName.toLower().endsWith(QLatin1String(".msi")))
            candidates.append(entry);
    }
    const QString lowerPrefix = prefix.toLower();
    for (const InstallerEntry &entry : candidates) {
        if (entry.fileName.toLower().startsWith(lowerPrefix))
            return entry;
    }
    for (const InstallerEntry &entry : candidates) {
        if (entry.fileName.toLower().contains(lowerPrefix))
            return entry;
    }
    QStringList names;
    for (const InstallerEntry &entry : candidates)
        names.append(entry.fileName);
    throw InstallerExtractorError::missingRequiredEntry(prefix, names);
}

QString extractAndValidateMSI(const InstallerEntry &entry, InstallerReadFile &installer, const QString &folder)
{
    unsigned char head[8];
    // The signature is checked before the staged file is created, so a bad payload leaves the
    // destination untouched.
    if (installer.read(entry.offset, head, sizeof head) < sizeof head)
        throw InstallerExtractorError::readFailure(QStringLiteral("Unexpected EOF reading ") + entry.fileName
                                                   + QStringLiteral("."));
    if (std::memcmp(head, kOLEMagic, sizeof head) != 0)
        throw InstallerExtractorError::invalidOLEMagic(
            entry.fileName, QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(head), sizeof head).toHex()));

    const QString destination = QDir(folder).filePath(entry.fileName);
    // An earlier run's copy stays in place until the new one is complete.
    StagedFile out(destination);
    out.write(reinterpret_cast<const char *>(head), sizeof head);

    std::vector<unsigned char> chunk(kCopyChunkBytes);
    // The eight header bytes are already written, so copying goes on behind them. A payload of
    // 2,500,000 bytes leaves 2,499,992, copied as two full chunks of 1,048,576 and one of 402,840
    // when no read falls short.
    quint64 position = entry.offset + sizeof head;
    const quint64 end = entry.offset + entry.size;
    while (position < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<quint64>(kCopyChunkBytes, end - position));
        const std::size_t got = installer.read(position, chunk.data(), want);
        // A short read only advances by what arrived, but a read of nothing must throw, or the
        // loop would never end.
        if (got == 0)
            throw InstallerExtractorError::readFailure(QStringLiteral("Truncated read while extracting ")
                                                       + entry.fileName + QStringLiteral("."));
        out.write(reinterpret_cast<const char *>(chunk.data()), qint64(got));
        position += got;
    }
    out.commit();
    // Resolved only after the commit, because the canonical path needs the file to exist.
    return resolvedPath(destination);
}

} // namespace InstallerExtractor
