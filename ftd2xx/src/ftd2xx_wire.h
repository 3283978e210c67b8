/*
 * Bridge frames for the D2XX shim: a writer for the requests it sends and a
 * reader for the replies it gets, both compact JSON in length-prefixed frames.
 */
#ifndef FTD2XX_WIRE_H
#define FTD2XX_WIRE_H

#include <stddef.h>
#include <stdint.h>

#define WIRE_PROTO_VERSION 2
#define WIRE_MAX_FRAME_BYTES 4194304u
#define WIRE_SERIAL_BYTES 16
#define WIRE_DESCRIPTION_BYTES 64

/* A growing request body; `failed` is set once an allocation has failed. */
struct wire_buf
{
    char *data;
    size_t len;
    size_t cap;
    int failed;
};

void wire_buf_free(struct wire_buf *b);
void wire_put(struct wire_buf *b, const char *text);
void wire_put_u32(struct wire_buf *b, uint32_t value);
void wire_put_string(struct wire_buf *b, const char *text);

/* {"Name":value} for the single-value requests. */
void wire_single(struct wire_buf *b, const char *name, uint32_t value);
/* {"Name":{"h":h ... then wire_field_* ... then wire_end_struct. */
void wire_begin_struct(struct wire_buf *b, const char *name, uint32_t handle);
void wire_field_u32(struct wire_buf *b, const char *key, uint32_t value);
void wire_field_bool(struct wire_buf *b, const char *key, int on);
void wire_end_struct(struct wire_buf *b);

struct wire_device
{
    uint32_t flags;
    uint32_t dev_type;
    uint32_t id;
    uint32_t loc_id;
    char serial[WIRE_SERIAL_BYTES];
    char description[WIRE_DESCRIPTION_BYTES];
};

/* What a reply may carry; the caller says where received bytes and devices go. */
struct wire_reply
{
    uint32_t status, h, n, rx, tx, events, value, rx_seq, modem;
    uint8_t *data;          /* Data bytes land here ... */
    size_t data_cap;        /* ... up to this many; more is a bad reply */
    size_t data_len;
    struct wire_device info;
    struct wire_device *devices; /* allocated by the reader, freed by the caller */
    size_t device_count;
};

/* Decodes a reply body of case `name`; 0 on success, -1 on a malformed or
 * unexpected body. */
int wire_parse_reply(const char *body, size_t len, const char *name, struct wire_reply *reply);

#endif
