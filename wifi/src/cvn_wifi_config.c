/*
 * Parsing of the Wi-Fi shim's settings and its labelling rule.
 */
#include "cvn_wifi_config.h"

#include <string.h>

/* Both readings of the environment use buffers of these sizes. */
#define ENV_VALUE_BYTES 256
/* For the second reading of the mode and log variables, where a value of 32 bytes or more is too
   long although the first reading takes up to 255. */
#define ENV_WORD_BYTES 32
/* A state-file line this long or longer is skipped whole. */
#define STATE_LINE_BYTES 256

static char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* Compares at most n bytes and stops at a common NUL, so neither string is read past its end. With
   n = 0 the result is 1. */
int cvn_ascii_ieqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return 0;
        if (!a[i])
            return 1;
    }
    return 1;
}

int cvn_ascii_ieq(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        if (ascii_lower(*a) != ascii_lower(*b))
            return 0;
    }
    /* At least one string has ended here, so this is true only when both have; "off" and "offs"
       differ. */
    return *a == *b;
}

void cvn_wifi_config_defaults(struct cvn_wifi_config *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->target = CVN_WIFI_DEFAULT_TARGET;
    cfg->mode = CVN_WIFI_MODE_AUTO;
}

int cvn_parse_ipv4_a(const char *text, uint32_t *address)
{
    uint32_t result = 0;

    for (int part = 0; part < 4; part++) {
        unsigned value = 0;
        int digits = 0;
        /* Text that ends early has its NUL here, which is not a dot, so "192.168.5" is refused
           before anything after it is read. */
        if (part && *text++ != '.')
            return 0;
        for (; *text >= '0' && *text <= '9'; text++) {
            if (++digits > 3)
                return 0;
            value = value * 10 + (unsigned)(*text - '0');
        }
        if (!digits || value > 255)
            return 0;
        result |= (uint32_t)value << (8 * part);
    }
    for (; *text; text++) {
        if (!is_blank(*text) && *text != '\r' && *text != '\n')
            return 0;
    }
    *address = result;
    return 1;
}

int cvn_wifi_parse_mode(const char *word)
{
    if (cvn_ascii_ieq(word, "always") || strcmp(word, "1") == 0)
        return CVN_WIFI_MODE_ALWAYS;
    if (cvn_ascii_ieq(word, "never") || cvn_ascii_ieq(word, "off"))
        return CVN_WIFI_MODE_NEVER;
    return CVN_WIFI_MODE_AUTO;
}

void cvn_wifi_add_iface(struct cvn_wifi_config *cfg, const char *item, size_t length)
{
    /* The item points into a longer list and has no NUL of its own, so the trimming works on
       pointer and length and leaves the list unchanged. */
    while (length && is_blank(*item)) {
        item++;
        length--;
    }
    while (length && (is_blank(item[length - 1]) || item[length - 1] == '\r' || item[length - 1] == '\n'))
        length--;
    /* Names of 32 bytes or more are dropped, not cut, which leaves room for the NUL below. Once 16
       names are stored, further ones are ignored. */
    if (!length || length >= CVN_WIFI_IFACE_BYTES || cfg->iface_count >= CVN_WIFI_MAX_IFACES)
        return;
    for (int i = 0; i < cfg->iface_count; i++) {
        /* The length test is needed because the comparison covers only length bytes; without it a
           stored "en10" would hide a new "en1". */
        if (strlen(cfg->ifaces[i]) == length && cvn_ascii_ieqn(cfg->ifaces[i], item, length))
            return;
    }
    memcpy(cfg->ifaces[cfg->iface_count], item, length);
    cfg->ifaces[cfg->iface_count][length] = 0;
    cfg->iface_count++;
}

/* Blanks do not end an item, so a name may contain spaces. */
static int ends_item(char c)
{
    return c == ',' || c == ';' || c == '\r' || c == '\n' || c == 0;
}

static int is_wifi_label(const char *label, size_t length)
{
    static const char *const labels[] = {"Wi-Fi", "WiFi", "Wireless"};
    for (size_t i = 0; i < sizeof(labels) / sizeof(labels[0]); i++) {
        if (strlen(labels[i]) == length && cvn_ascii_ieqn(labels[i], label, length))
            return 1;
    }
    return 0;
}

/* Takes plain names and those labelled as Wi-Fi: "en0, en1=Wi-Fi; en2=Ethernet" adds en0 and en1. */
void cvn_wifi_parse_iface_list(struct cvn_wifi_config *cfg, const char *list)
{
    for (;;) {
        while (*list == ' ' || *list == '\t' || *list == ',' || *list == ';' || *list == '\r' || *list == '\n')
            list++;
        if (!*list)
            return;
        const char *item = list;
        while (!ends_item(*list))
            list++;
        const size_t length = (size_t)(list - item);
        /* The limit applies to the whole item with its label, so "=Wi-Fi" leaves at most 25 bytes
           for the name. The scan goes on at the separator. */
        if (length >= CVN_WIFI_IFACE_BYTES)
            continue;
        const char *equals = memchr(item, '=', length);
        if (!equals) {
            cvn_wifi_add_iface(cfg, item, length);
        } else if (is_wifi_label(equals + 1, (size_t)(item + length - equals - 1))) {
            cvn_wifi_add_iface(cfg, item, (size_t)(equals - item));
        }
    }
}

static int is_true_word(const char *value)
{
    return strcmp(value, "1") == 0 || cvn_ascii_ieq(value, "true");
}

/* One line of the state file, without its end, shorter than 256 bytes. */
static void apply_state_line(struct cvn_wifi_config *cfg, char *line)
{
    while (is_blank(*line))
        line++;
    if (!*line || *line == '#' || *line == ';')
        return;
    /* The first equals sign splits the line, so in "ifaces=en1=Wi-Fi" the value keeps its own. A
       line without one, such as a section heading, is ignored. */
    char *equals = strchr(line, '=');
    if (!equals)
        return;
    char *key_end = equals;
    while (key_end > line && is_blank(key_end[-1]))
        key_end--;
    *key_end = 0;
    char *value = equals + 1;
    while (is_blank(*value))
        value++;
    /* Blanks at the end must go because the mode and flag words are compared whole. */
    size_t length = strlen(value);
    while (length && is_blank(value[length - 1]))
        value[--length] = 0;

    uint32_t address;
    /* A list in the file replaces the earlier names instead of adding to them. An empty value
       clears them, which brings back the rule for unlisted adapters in cvn_wifi_should_label. */
    if (cvn_ascii_ieq(line, "ifaces") || cvn_ascii_ieq(line, "wifi_ifaces")) {
        cfg->iface_count = 0;
        memset(cfg->ifaces, 0, sizeof(cfg->ifaces));
        cvn_wifi_parse_iface_list(cfg, value);
    } else if (cvn_ascii_ieq(line, "target") || cvn_ascii_ieq(line, "ecu_ip")) {
        /* A malformed address keeps the target set before, whereas an unknown mode word below
           resets the mode to auto. */
        if (cvn_parse_ipv4_a(value, &address))
            cfg->target = address;
    } else if (cvn_ascii_ieq(line, "mode")) {
        cfg->mode = cvn_wifi_parse_mode(value);
    } else if (cvn_ascii_ieq(line, "ecu_answering")) {
        cfg->ecu_answering = is_true_word(value);
    } else if (cvn_ascii_ieq(line, "log")) {
        cfg->log = is_true_word(value);
    }
}

void cvn_wifi_apply_state_text(struct cvn_wifi_config *cfg, const char *text)
{
    char line[STATE_LINE_BYTES];

    for (;;) {
        while (*text == '\r' || *text == '\n')
            text++;
        if (!*text)
            return;
        const char *start = text;
        while (*text && *text != '\r' && *text != '\n')
            text++;
        const size_t length = (size_t)(text - start);
        /* The text already stands at the end of the long line, so only that line is lost. Shorter
           lines are copied because apply_state_line writes NULs into them. */
        if (length >= STATE_LINE_BYTES)
            continue;
        memcpy(line, start, length);
        line[length] = 0;
        apply_state_line(cfg, line);
    }
}

void cvn_wifi_config_build(struct cvn_wifi_config *cfg, cvn_getenv_fn getenv_fn, int state_file_exists,
                           const char *state_text)
{
    char value[ENV_VALUE_BYTES];
    uint32_t address;

    cvn_wifi_config_defaults(cfg);
    /* The second name is read only when the first is unset, empty or too long; the two lists are
       not merged. */
    if (getenv_fn("CVN_WIFI_IFACES", value, sizeof(value)) == CVN_ENV_SET
        || getenv_fn("NSP_NET_LABELS", value, sizeof(value)) == CVN_ENV_SET)
        cvn_wifi_parse_iface_list(cfg, value);
    if (getenv_fn("CVN_WIFI_TARGET", value, sizeof(value)) == CVN_ENV_SET && cvn_parse_ipv4_a(value, &address))
        cfg->target = address;
    if (getenv_fn("CVN_WIFI_MODE", value, sizeof(value)) == CVN_ENV_SET)
        cfg->mode = cvn_wifi_parse_mode(value);
    if (getenv_fn("CVN_WIFI_ECU_ANSWERING", value, sizeof(value)) == CVN_ENV_SET)
        cfg->ecu_answering = strcmp(value, "1") == 0;
    if (getenv_fn("CVN_WIFI_LOG", value, sizeof(value)) == CVN_ENV_SET)
        cfg->log = strcmp(value, "1") == 0;

    if (!state_file_exists)
        return;
    /* The file may replace names, target and the answering flag from the environment; those are
       not read again below. */
    if (state_text && *state_text)
        cvn_wifi_apply_state_text(cfg, state_text);
    /* The variables a person sets by hand outrank what the host wrote. */
    const enum cvn_env_result mode = getenv_fn("CVN_WIFI_MODE", value, ENV_WORD_BYTES);
    /* An unset variable leaves the mode from the file in place. */
    if (mode == CVN_ENV_SET)
        cfg->mode = cvn_wifi_parse_mode(value);
    else if (mode == CVN_ENV_TOO_LONG)
        cfg->mode = CVN_WIFI_MODE_AUTO;
    /* This can only switch the log on; a 0 here does not undo log=1 in the file. */
    if (getenv_fn("CVN_WIFI_LOG", value, ENV_WORD_BYTES) == CVN_ENV_SET && strcmp(value, "1") == 0)
        cfg->log = 1;
}

static int starts_with_en_digit(const char *name)
{
    /* The tests run left to right and stop at the NUL of a short name. "en0" passes, "eth0" and
       "enp3s0" do not. */
    return ascii_lower(name[0]) == 'e' && ascii_lower(name[1]) == 'n' && name[2] >= '0' && name[2] <= '9';
}

/* With a name list, only listed adapters qualify; without one, the adapter must be on the ECU's
   link and be named en plus a digit. The mode then decides: in auto, a listed en1 off the link
   still counts if it has an IPv4 address and ecu_answering is set. */
int cvn_wifi_should_label(const struct cvn_wifi_config *cfg, const char *name, int on_link, int has_ipv4)
{
    if (!name[0] || cfg->mode == CVN_WIFI_MODE_NEVER)
        return 0;
    if (cfg->iface_count > 0) {
        int listed = 0;
        for (int i = 0; i < cfg->iface_count && !listed; i++)
            listed = cvn_ascii_ieq(cfg->ifaces[i], name);
        if (!listed)
            return 0;
    } else if (!on_link || !starts_with_en_digit(name)) {
        return 0;
    }
    if (cfg->mode == CVN_WIFI_MODE_ALWAYS)
        return has_ipv4;
    return on_link || (has_ipv4 && cfg->ecu_answering);
}

uint32_t cvn_ipv4_host_order(uint32_t address)
{
    return (address & 0xffu) << 24 | (address & 0xff00u) << 8 | (address >> 8 & 0xff00u) | address >> 24;
}

int cvn_ipv4_on_link(uint32_t address, uint32_t target, unsigned prefix_length)
{
    if (!target)
        return 0;
    /* A shift by 32 bits is undefined in C, hence the separate case. A prefix of 24 gives
       0xffffff00, and 0 gives an empty mask that matches any nonzero target. */
    const uint32_t mask = prefix_length >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix_length);
    return ((cvn_ipv4_host_order(address) ^ cvn_ipv4_host_order(target)) & mask) == 0;
}
