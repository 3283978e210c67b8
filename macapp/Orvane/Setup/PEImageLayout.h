#pragma once
// Where the signature-relevant parts of a PE file lie: the CheckSum field, the
// certificate table's directory entry and the table itself. The verifier and
// the installer extractor both read the layout here, so that "the bytes the
// signature covers" means the same thing to both. Free of Qt for the fuzzer.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

// Reads bytes of a file or a buffer at absolute offsets. read() answers fewer
// bytes (or none) at the end of the data; platform failures are thrown by the
// implementation as its own error type.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    virtual std::size_t read(std::uint64_t offset, void *buffer, std::size_t length) = 0;
};

// A PE whose headers do not hold, or one that carries no certificate table.
class PEFormatError : public std::exception {
public:
    enum class Kind { notPEFile, unsignedFile };
    explicit PEFormatError(Kind kind) : m_kind(kind) {}
    Kind kind() const noexcept { return m_kind; }
    const char *what() const noexcept override
    {
        return m_kind == Kind::notPEFile ? "not a PE file" : "no certificate table";
    }

private:
    Kind m_kind;
};

struct PELayout {
    std::uint64_t checksumOffset = 0;          // PE header + 88, 4 bytes
    std::uint64_t securityDirEntryOffset = 0;  // PE header + 152 (PE32) or + 168 (PE32+), 8 bytes
    std::uint64_t certTableOffset = 0;
    std::uint64_t certTableSize = 0;
    std::uint64_t fileSize = 0;
    bool operator==(const PELayout &) const = default;
};

struct PECertTable {
    PELayout layout;
    std::vector<std::uint8_t> pkcs7DER;  // the first entry's payload, cut to its first DER element
};

struct FileRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool operator==(const FileRange &) const = default;
};

namespace PEImageLayout {

inline constexpr std::uint64_t kMinimumFileBytes = 256;

// Steps 1 to 6 of reading the certificate table: headers and the directory
// entry. Throws PEFormatError.
PELayout readLayout(ByteSource &source);

// The whole table read: layout, then the first WIN_CERTIFICATE entry and its
// PKCS #7 payload. Throws PEFormatError or SignatureFormatError.
PECertTable readCertTable(ByteSource &source);

// The byte ranges of the image digest, in file order, empty ones left out.
std::vector<FileRange> imageDigestRanges(const PELayout &layout);

} // namespace PEImageLayout

// The bytes of a file that its Authenticode signature covers. A range counts
// as signed only when it lies inside one digested range, so it overlaps
// neither the CheckSum, nor the directory entry, nor the certificate table.
class SignedRegions {
public:
    static SignedRegions of(const PELayout &layout);
    // Every byte of a file of the given size; for parsing data in isolation.
    static SignedRegions whole(std::uint64_t size);
    // Nothing at all: the file carries no signature.
    static SignedRegions none() { return {}; }

    bool covers(std::uint64_t offset, std::uint64_t length) const;
    const std::vector<FileRange> &ranges() const { return m_ranges; }

private:
    std::vector<FileRange> m_ranges;
};
