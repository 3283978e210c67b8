#pragma once
// A minimal DER reader for the Authenticode signature: single-byte tags and
// definite lengths of up to four length bytes, nothing else. It knows no Qt so
// that the fuzzer can drive it on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// A fault in the signature's encoding; what() is the short reason that the
// verifier shows inside its "could not be verified (...)" message.
class SignatureFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Half-open range of offsets [begin, end).
struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
    bool operator==(const ByteRange &) const = default;
};

struct ASN1Element {
    std::uint8_t tag = 0;   // the first byte whole: class, constructed bit and number
    ByteRange fullRange;    // tag, length and content
    ByteRange valueRange;   // content only
};

namespace ASN1Reader {

ASN1Element readElement(std::span<const std::uint8_t> bytes, std::size_t offset);
// The same without an exception: none wherever readElement would throw. For
// loops over outside input, where a fault is an answer and not an error.
std::optional<ASN1Element> tryReadElement(std::span<const std::uint8_t> bytes, std::size_t offset);

// Reads elements one after another from the start of the element's value
// range while the position lies before its end. A child is bounded by the
// buffer only, so the last child may run past its parent.
std::vector<ASN1Element> readChildren(const ASN1Element &parent, std::span<const std::uint8_t> bytes);

// The content bytes of an element as a view into the buffer.
inline std::span<const std::uint8_t> contentOf(const ASN1Element &e, std::span<const std::uint8_t> bytes)
{
    return bytes.subspan(e.valueRange.begin, e.valueRange.size());
}

} // namespace ASN1Reader
