/*
 * Sets and reads a tty's line speed in bits per second, writing back the fetched settings with
 * only the rate changed.
 */
#include "tty/tty_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace linkwell {

int tty_set_custom_speed(int fd, std::uint32_t baud) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return -1;
  tio.c_cflag &= ~CBAUD;
  tio.c_cflag |= BOTHER;
  // The input rate has its own bits, IBSHIFT higher.
  tio.c_cflag &= ~(CBAUD << IBSHIFT);
  tio.c_cflag |= BOTHER << IBSHIFT;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  return ioctl(fd, TCSETS2, &tio) == 0 ? 0 : -1;
}

std::uint32_t tty_current_speed(int fd) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_ospeed;
}

}  // namespace linkwell
