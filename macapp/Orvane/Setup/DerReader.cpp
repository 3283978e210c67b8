/*
 * Turns the tag and length bytes at an offset into two absolute ranges of the same buffer. One
 * internal routine does the bounds checks and answers with a fault code; one public reader turns
 * that code into an exception and the other into an empty optional, so both accept the same input.
 * The child walk uses the throwing reader, so one bad child discards the whole list.
 */
#include "Setup/DerReader.h"

namespace {

enum class ReadFault { none, truncated, lengthEncoding, outOfBounds };

ReadFault read(std::span<const std::uint8_t> bytes, std::size_t offset, ASN1Element &element)
{
    const std::size_t n = bytes.size();
    // The first test must come first: with offset beyond n the unsigned n - offset would wrap to a
    // huge value.
    if (offset > n || n - offset < 2)
        return ReadFault::truncated;

    const std::uint8_t tag = bytes[offset];
    const std::uint8_t first = bytes[offset + 1];
    std::size_t contentStart = offset + 2;
    std::uint64_t length = first;
    // Long form: the low seven bits count the length bytes. 82 01 00 gives k = 2 and length 256;
    // 80, the indefinite form, gives k = 0 and is refused.
    if (first >= 0x80) {
        const std::size_t k = first & 0x7F;
        if (k < 1 || k > 4 || contentStart + k > n)
            return ReadFault::lengthEncoding;
        length = 0;
        for (std::size_t i = 0; i < k; ++i)
            length = (length << 8) | bytes[contentStart + i];
        contentStart += k;
    }
    // Four length bytes reach at most 2^32 - 1, so this 64-bit sum cannot wrap even where size_t
    // has 32 bits.
    const std::uint64_t contentEnd = static_cast<std::uint64_t>(contentStart) + length;
    if (contentEnd > n)
        return ReadFault::outOfBounds;

    element.tag = tag;
    element.fullRange = {offset, static_cast<std::size_t>(contentEnd)};
    element.valueRange = {contentStart, static_cast<std::size_t>(contentEnd)};
    return ReadFault::none;
}

} // namespace

namespace ASN1Reader {

ASN1Element readElement(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    ASN1Element element;
    switch (read(bytes, offset, element)) {
    case ReadFault::none:
        return element;
    case ReadFault::truncated:
        throw SignatureFormatError("truncated ASN.1 element");
    case ReadFault::lengthEncoding:
        throw SignatureFormatError("unsupported ASN.1 length encoding");
    case ReadFault::outOfBounds:
        throw SignatureFormatError("ASN.1 length out of bounds");
    }
    throw SignatureFormatError("truncated ASN.1 element");
}

std::optional<ASN1Element> tryReadElement(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    ASN1Element element;
    if (read(bytes, offset, element) != ReadFault::none)
        return std::nullopt;
    return element;
}

std::vector<ASN1Element> readChildren(const ASN1Element &parent, std::span<const std::uint8_t> bytes)
{
    std::vector<ASN1Element> children;
    std::size_t position = parent.valueRange.begin;
    while (position < parent.valueRange.end) {
        ASN1Element child = readElement(bytes, position);
        // An element takes at least two bytes, so the position moves forward and the loop ends.
        position = child.fullRange.end;
        children.push_back(child);
    }
    return children;
}

} // namespace ASN1Reader
