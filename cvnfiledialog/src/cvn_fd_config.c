/*
 * Checks on the values of CVN_FILEDIALOG_HOST and CVN_FILEDIALOG_PORT.
 */
#include "cvn_fd_config.h"

/* Scans two setting texts by hand, one into four address bytes, the other into a saturated port
   number. The two functions share no state, and judging the port's range is left to the caller. */
#define PORT_TOO_LARGE 65536

int cvn_fd_loopback_ipv4(const char *text, unsigned char address[4])
{
    unsigned value;
    int part, digits;

    for (part = 0; part < 4; part++) {
        if (part && *text++ != '.')
            return 0;
        value = 0;
        for (digits = 0; *text >= '0' && *text <= '9'; digits++, text++) {
            /* Refuses a fourth digit and any digit after a leading zero: "0" passes, "01" does
               not. */
            if (digits == 3 || (digits == 1 && value == 0))
                return 0;
            value = value * 10 + (unsigned)(*text - '0');
        }
        if (!digits || value > 255)
            return 0;
        address[part] = (unsigned char)value;
    }
    return *text == 0 && address[0] == 127;
}

int cvn_fd_port_value(const char *text)
{
    int negative = 0, value = 0;

    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        text++;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    for (; *text >= '0' && *text <= '9'; text++) {
        /* Digits stop counting once `value` reaches 65536, so it peaks at 655359 and cannot
           overflow. */
        if (value < PORT_TOO_LARGE)
            value = value * 10 + (*text - '0');
    }
    if (value > PORT_TOO_LARGE)
        value = PORT_TOO_LARGE;
    return negative ? -value : value;
}
