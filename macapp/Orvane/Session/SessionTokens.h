#pragma once
// The session tokens: each launch makes one for the USB bridge and one for
// the file-dialog server, and keeps neither beyond it.

#include <QString>

#include <cstddef>
#include <functional>

// Fills `size` bytes at `bytes` from a cryptographically secure source;
// false when the source could not.
using SecureRandomSource = std::function<bool(unsigned char *bytes, std::size_t size)>;

// The system's secure generator (OpenSSL's RAND_bytes).
bool systemSecureRandomBytes(unsigned char *bytes, std::size_t size);

// 32 lower-case hex digits from 16 bytes of `source`, in byte order. Throws
// SessionLauncherError::launchFailed when the source fails: a token a guesser
// could predict would let any local process drive the ECU, so there is no
// weaker fallback.
QString generateBridgeToken(const SecureRandomSource &source = systemSecureRandomBytes);
