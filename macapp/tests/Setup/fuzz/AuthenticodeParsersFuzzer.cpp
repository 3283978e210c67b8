// Feeds arbitrary bytes to the parsers that read an installer before its
// signature is checked: as a DER buffer, as a SignedData, and as a PE file
// whose certificate table is then parsed. Besides crashes it checks that
// every range the parsers report lies inside the data.

#include "Setup/AuthenticodeSignedData.h"
#include "Setup/DerReader.h"
#include "Setup/PEImageLayout.h"

#include <cstdlib>
#include <cstring>

namespace {

// Reads straight from the fuzzer's buffer without copying, so it must not be used after the fuzz
// call that supplied the data.
class BufferSource : public ByteSource {
public:
    BufferSource(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    std::uint64_t size() const override { return m_size; }
    std::size_t read(std::uint64_t offset, void *buffer, std::size_t length) override
    {
        if (offset >= m_size)
            return 0;
        const std::size_t n = std::min<std::size_t>(length, m_size - static_cast<std::size_t>(offset));
        std::memcpy(buffer, m_data + offset, n);
        return n;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
};

// Aborts instead of using assert, so the checks stay active in builds with NDEBUG and the fuzzer
// records a failure as a crash.
void require(bool condition)
{
    if (!condition)
        std::abort();
}

void walkSignedData(std::span<const std::uint8_t> bytes)
{
    // Rejecting malformed input with SignatureFormatError is a normal outcome. Any other exception
    // escapes and ends the run as a finding.
    try {
        const ParsedSignedData parsed = parseSignedData(bytes);
        // The attributes must come back under the SET tag, the form that the signature covers.
        require(!parsed.signedAttrsAsSet.empty() && parsed.signedAttrsAsSet[0] == 0x31);
        for (const Bytes &cert : parsed.certificatesDER)
            require(cert.size() <= bytes.size() && cert[0] == 0x30);
    } catch (const SignatureFormatError &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);

    try {
        // The children are parsed from the same buffer as their parent, so their ranges are
        // compared with the full input size.
        const ASN1Element element = ASN1Reader::readElement(bytes, 0);
        require(element.fullRange.end <= size && element.valueRange.begin <= element.valueRange.end);
        for (const ASN1Element &child : ASN1Reader::readChildren(element, bytes))
            require(child.fullRange.end <= size);
    } catch (const SignatureFormatError &) {
    }
    walkSignedData(bytes);

    BufferSource source(data, size);
    try {
        const PECertTable table = PEImageLayout::readCertTable(source);
        const PELayout &layout = table.layout;
        require(layout.certTableOffset + layout.certTableSize <= size);
        // An empty range counts as a failure too, not only one that runs past the end.
        for (const FileRange &range : PEImageLayout::imageDigestRanges(layout))
            require(range.begin < range.end && range.end <= size);
        // The certificate table and the checksum field lie outside the Authenticode digest, so
        // neither may be reported as covered by the signature.
        const SignedRegions regions = SignedRegions::of(layout);
        require(!regions.covers(layout.certTableOffset, 1));
        require(!regions.covers(layout.checksumOffset, 4));
        walkSignedData(table.pkcs7DER);
    } catch (const PEFormatError &) {
    } catch (const SignatureFormatError &) {
    }
    return 0;
}
