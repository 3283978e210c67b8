/*
 * Locates the certificate table of a PE file and works out which bytes the image digest covers.
 * readLayout() checks the headers step by step and yields absolute file offsets; readCertTable()
 * builds on it to pull out the PKCS #7 payload, and imageDigestRanges() turns the same offsets
 * into half-open ranges. SignedRegions keeps those ranges that stay clear of the excluded fields
 * and answers whether a given span lies inside one of them.
 */
#include "Setup/PEImageLayout.h"

#include "Setup/DerReader.h"

#include <string>

namespace {

constexpr std::size_t kDosHeaderBytes = 64;
constexpr std::size_t kPEHeaderOffsetField = 0x3C;
constexpr std::size_t kPEHeaderReadBytes = 184;
constexpr std::size_t kPEHeaderMinimumBytes = 144;
constexpr std::uint64_t kChecksumFieldOffset = 88;
constexpr std::uint64_t kSecurityEntryPE32 = 152;
constexpr std::uint64_t kSecurityEntryPE32Plus = 168;
constexpr std::uint16_t kMagicPE32 = 0x10B;
constexpr std::uint16_t kMagicPE32Plus = 0x20B;
constexpr std::uint64_t kMinimumCertTableBytes = 16;
constexpr std::uint16_t kCertTypePKCS7 = 2;
constexpr std::uint32_t kWinCertificateHeaderBytes = 8;

std::uint16_t le16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
        | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

[[noreturn]] void notPE()
{
    throw PEFormatError(PEFormatError::Kind::notPEFile);
}

} // namespace

namespace PEImageLayout {

PELayout readLayout(ByteSource &source)
{
    const std::uint64_t fileSize = source.size();
    if (fileSize < kMinimumFileBytes)
        notPE();

    std::uint8_t dos[kDosHeaderBytes];
    if (source.read(0, dos, sizeof dos) < sizeof dos || dos[0] != 'M' || dos[1] != 'Z')
        notPE();

    const std::uint64_t peOffset = le32(dos + kPEHeaderOffsetField);
    // The offset is a 32-bit value held in 64 bits, so this sum cannot wrap. The 184 bytes reach
    // past the directory entry of both formats, which ends at 160 for PE32 and 176 for PE32+.
    if (fileSize < peOffset + kPEHeaderReadBytes)
        notPE();

    std::uint8_t pe[kPEHeaderReadBytes];
    const std::size_t got = source.read(peOffset, pe, sizeof pe);
    if (got < kPEHeaderMinimumBytes || pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        notPE();

    const std::uint16_t magic = le16(pe + 24);
    std::uint64_t entry;
    if (magic == kMagicPE32)
        entry = kSecurityEntryPE32;
    else if (magic == kMagicPE32Plus)
        entry = kSecurityEntryPE32Plus;
    else
        notPE();
    if (got < entry + 8)
        notPE();

    PELayout layout;
    layout.checksumOffset = peOffset + kChecksumFieldOffset;
    layout.securityDirEntryOffset = peOffset + entry;
    // Unlike the other data directories, the security entry holds a plain file offset, not a
    // virtual address, so it needs no mapping through the sections.
    layout.certTableOffset = le32(pe + entry);
    layout.certTableSize = le32(pe + entry + 4);
    layout.fileSize = fileSize;
    // Both values come from 32-bit fields, so their 64-bit sum cannot overflow. A table that runs
    // past the end of the file is reported as unsigned, not as a broken PE.
    if (layout.certTableOffset == 0 || layout.certTableSize < kMinimumCertTableBytes
        || layout.certTableOffset + layout.certTableSize > fileSize)
        throw PEFormatError(PEFormatError::Kind::unsignedFile);
    return layout;
}

PECertTable readCertTable(ByteSource &source)
{
    PECertTable table;
    table.layout = readLayout(source);

    std::uint8_t header[kWinCertificateHeaderBytes];
    if (source.read(table.layout.certTableOffset, header, sizeof header) < sizeof header)
        throw SignatureFormatError("truncated WIN_CERTIFICATE header");
    const std::uint32_t length = le32(header);
    const std::uint16_t type = le16(header + 6);
    // The length counts the 8-byte header itself, so 9 is the least that leaves a payload byte.
    // Holding it to the table size also bounds the allocation below.
    if (type != kCertTypePKCS7 || length < kWinCertificateHeaderBytes + 1 || length > table.layout.certTableSize)
        throw SignatureFormatError("unsupported WIN_CERTIFICATE type " + std::to_string(type));

    std::vector<std::uint8_t> payload(length - kWinCertificateHeaderBytes);
    if (source.read(table.layout.certTableOffset + kWinCertificateHeaderBytes, payload.data(), payload.size())
        < payload.size())
        throw SignatureFormatError("truncated PKCS#7 payload");

    // Entries may be padded for alignment; cutting at the end of the first DER element drops
    // whatever follows it in the payload.
    const ASN1Element first = ASN1Reader::readElement(payload, 0);
    payload.resize(first.fullRange.end);
    table.pkcs7DER = std::move(payload);
    return table;
}

std::vector<FileRange> imageDigestRanges(const PELayout &l)
{
    // With the PE header at 128 in a PE32+ file, the checksum is at 216 and the directory entry at
    // 296. A table of 2000 bytes at 10000 in a 12000-byte file gives 0 to 216, 220 to 296 and 304
    // to 10000; the tail, 12000 to 12000, is empty.
    const FileRange all[] = {
        {0, l.checksumOffset},
        {l.checksumOffset + 4, l.securityDirEntryOffset},
        {l.securityDirEntryOffset + 8, l.certTableOffset},
        {l.certTableOffset + l.certTableSize, l.fileSize},
    };
    std::vector<FileRange> ranges;
    for (const FileRange &r : all) {
        // This also drops reversed ranges, which arise when the table offset points before the end
        // of the directory entry.
        if (r.end > r.begin)
            ranges.push_back(r);
    }
    return ranges;
}

} // namespace PEImageLayout

SignedRegions SignedRegions::of(const PELayout &layout)
{
    SignedRegions regions;
    const FileRange excluded[] = {
        {layout.checksumOffset, layout.checksumOffset + 4},
        {layout.securityDirEntryOffset, layout.securityDirEntryOffset + 8},
        {layout.certTableOffset, layout.certTableOffset + layout.certTableSize},
    };
    // In a well-formed file the digested ranges never touch the excluded
    // fields; a crafted header could make them overlap, and then the whole
    // range is refused.
    for (FileRange r : PEImageLayout::imageDigestRanges(layout)) {
        bool clean = true;
        // Ends are exclusive, so a range that stops exactly where an excluded field starts does
        // not overlap it.
        for (const FileRange &x : excluded)
            clean = clean && (r.end <= x.begin || r.begin >= x.end);
        if (clean)
            regions.m_ranges.push_back(r);
    }
    return regions;
}

SignedRegions SignedRegions::whole(std::uint64_t size)
{
    SignedRegions regions;
    if (size > 0)
        regions.m_ranges.push_back({0, size});
    return regions;
}

bool SignedRegions::covers(std::uint64_t offset, std::uint64_t length) const
{
    // An offset and length that wrap past 64 bits would give a small end that could seem to fit,
    // so they are refused first.
    const std::uint64_t end = offset + length;
    if (end < offset)
        return false;
    for (const FileRange &r : m_ranges) {
        // The span must fit in a single range. With a checksum at 216, 20 bytes from 210 end at
        // 230 and are refused, although bytes on both sides of the field are digested.
        if (offset >= r.begin && end <= r.end)
            return true;
    }
    return false;
}
