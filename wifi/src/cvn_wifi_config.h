/*
 * The Wi-Fi shim's configuration: which adapters it may present as Wi-Fi,
 * where the ECU is and when to label, built from the CVN_WIFI_ variables and
 * the host's "wifi-state.ini". Plain C without Windows headers, so the native
 * tests cover the parsing and the labelling rule; the DLL supplies the
 * environment and the file's text.
 */
#ifndef CVN_WIFI_CONFIG_H
#define CVN_WIFI_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CVN_WIFI_MAX_IFACES 16
#define CVN_WIFI_IFACE_BYTES 32 /* a name of 1 to 31 bytes and its NUL */
/* What the shim reads of the state file; a larger file is cut here. */
#define CVN_WIFI_STATE_MAX_BYTES 2047

enum cvn_wifi_mode { CVN_WIFI_MODE_AUTO = 0, CVN_WIFI_MODE_ALWAYS = 1, CVN_WIFI_MODE_NEVER = 2 };

/* 192.168.5.2 in network byte order (first part in the lowest byte). */
#define CVN_WIFI_DEFAULT_TARGET 0x0205a8c0u

struct cvn_wifi_config {
    char ifaces[CVN_WIFI_MAX_IFACES][CVN_WIFI_IFACE_BYTES];
    int32_t iface_count;
    uint32_t target; /* network byte order */
    int32_t mode;
    int32_t ecu_answering;
    int32_t log;
};

/* The result of reading one environment variable into `size` bytes. */
enum cvn_env_result { CVN_ENV_UNSET = 0, CVN_ENV_SET = 1, CVN_ENV_TOO_LONG = -1 };
/* Reads `name` into `buffer`; CVN_ENV_SET only for a non-empty value that
 * fits with its terminator, so a cut value is never parsed. */
typedef enum cvn_env_result (*cvn_getenv_fn)(const char *name, char *buffer, size_t size);

void cvn_wifi_config_defaults(struct cvn_wifi_config *cfg);

/* Builds a configuration: defaults, then the environment, then, when the
 * state file exists, its text (NULL or empty applies nothing) and a second
 * reading of CVN_WIFI_MODE and CVN_WIFI_LOG, which outrank the file. */
void cvn_wifi_config_build(struct cvn_wifi_config *cfg, cvn_getenv_fn getenv_fn, int state_file_exists,
                           const char *state_text);

/* Applies the lines of a state file's text (NUL-terminated) in order. */
void cvn_wifi_apply_state_text(struct cvn_wifi_config *cfg, const char *text);

/* Exactly four dotted decimal parts of 1 to 3 digits and at most 255, no
 * leading blank, only blanks, CR or LF after them. 1 and the address in
 * network byte order, or 0. */
int cvn_parse_ipv4_a(const char *text, uint32_t *address);

/* "always" or "1": always; "never" or "off": never; anything else: auto. */
int cvn_wifi_parse_mode(const char *word);

/* Adds the names of a list ("en0, en1=Wi-Fi; en2") to the configuration. */
void cvn_wifi_parse_iface_list(struct cvn_wifi_config *cfg, const char *list);

/* Adds one item of `length` bytes when it is a new, non-empty name and a
 * slot is free. */
void cvn_wifi_add_iface(struct cvn_wifi_config *cfg, const char *item, size_t length);

/* Whether an adapter of this name (UTF-8, up to 31 bytes) is shown as Wi-Fi. */
int cvn_wifi_should_label(const struct cvn_wifi_config *cfg, const char *name, int on_link, int has_ipv4);

/* Whether `address` and `target` (network byte order) agree in their leading
 * `prefix_length` bits (all 32 from 32 on); never for a zero target. */
int cvn_ipv4_on_link(uint32_t address, uint32_t target, unsigned prefix_length);

/* A network-order address as the number it reads as (192.168.5.2 is
 * 0xc0a80502). */
uint32_t cvn_ipv4_host_order(uint32_t address);

/* ASCII case-insensitive comparisons, free of the locale. */
int cvn_ascii_ieq(const char *a, const char *b);
int cvn_ascii_ieqn(const char *a, const char *b, size_t n);

#ifdef __cplusplus
}
#endif

#endif
