/*
 * The checks on the connection settings read from the environment, as pure
 * functions so the native tests cover them.
 */
#ifndef CVN_FD_CONFIG_H
#define CVN_FD_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Nonzero when `text` is a dotted IPv4 address (four decimal parts of 0 to
 * 255, no leading zeros) in 127.0.0.0/8; its bytes go to `address` in
 * network order. The token goes only where this says yes, so it never leaves
 * the machine. */
int cvn_fd_loopback_ipv4(const char *text, unsigned char address[4]);

/* The port's decimal value the way the C run-time's atoi reads it (leading
 * blanks, a sign, the digits up to the first other byte), except that it
 * saturates instead of overflowing: anything above 65535 reads as 65536. */
int cvn_fd_port_value(const char *text);

#ifdef __cplusplus
}
#endif

#endif
