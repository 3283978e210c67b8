#pragma once
// Arbitrary line speeds through termios2 and BOTHER. Kept in its own file
// because <asm/termbits.h> and <termios.h> cannot share a translation unit.

#include <cstdint>

namespace linkwell {

// 0 on success, -1 with errno set on failure.
int tty_set_custom_speed(int fd, std::uint32_t baud);
// The output speed the tty reports, or 0 when it cannot be read.
std::uint32_t tty_current_speed(int fd);

}  // namespace linkwell
