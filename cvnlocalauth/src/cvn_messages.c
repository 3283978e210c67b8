/* The three fixed-size messages of the local exchange (a strict subset of
 * MS-NLMP that only this package makes and takes), their MIC, and the token
 * buffers that carry them to and from the caller. */
#include "cvn_engine.h"

static const unsigned char ntlmssp_signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
/* Stored lowest byte first, so it travels as 0A 00 61 4A 00 00 00 0F. The parsers demand exactly
   these bytes, so changing the value shuts out a peer that still uses the old one. */
static const unsigned long long ntlm_version = 0x0F0000004A61000AULL;

/* The first token buffer wins and later ones are ignored. Attribute bits are masked off before the
   comparison, so a token buffer marked read-only is still found. */
static PSecBuffer token_buffer(PSecBufferDesc desc)
{
    ULONG i;
    if (!desc || !desc->pBuffers)
        return NULL;
    for (i = 0; i < desc->cBuffers; i++)
        if ((desc->pBuffers[i].BufferType & ~CVN_SECBUFFER_ATTRMASK) == SECBUFFER_TOKEN)
            return &desc->pBuffers[i];
    return NULL;
}

/* Clears the flag in the descriptor itself and leaves the other attribute bits as they are. */
void sanitize_desc(PSecBufferDesc desc)
{
    ULONG i;
    if (!desc || !desc->pBuffers)
        return;
    for (i = 0; i < desc->cBuffers; i++) {
        if (desc->pBuffers[i].BufferType & SECBUFFER_UNMAPPED) {
            WARN("client passed a buffer flagged SECBUFFER_UNMAPPED, ignoring the flag\n");
            desc->pBuffers[i].BufferType &= ~SECBUFFER_UNMAPPED;
        }
    }
}

/* Copies the input token out of the client; `token` holds CVN_MAX_TOKEN. */
SECURITY_STATUS read_token(PSecBufferDesc desc, unsigned char *token, ULONG *length)
{
    PSecBuffer buffer = token_buffer(desc);
    if (!buffer || !buffer->pvBuffer || !buffer->cbBuffer)
        return SEC_E_INVALID_TOKEN;
    /* The length is the client's own figure and must be checked before the copy, which would
       otherwise run past the fixed-size token: 1904 bytes pass, 1905 are refused. */
    if (buffer->cbBuffer > CVN_MAX_TOKEN)
        return SEC_E_LOGON_DENIED;
    if (copy_from_client(buffer->cbBuffer, token, buffer->pvBuffer))
        return SEC_E_INVALID_TOKEN;
    *length = buffer->cbBuffer;
    return SEC_E_OK;
}

/* Tells beforehand whether write_token would find room, without writing anything. With allocate
   set the size given by the caller does not matter, because put_allocated_token provides the
   memory. */
SECURITY_STATUS check_token_space(PSecBufferDesc desc, int allocate, ULONG length)
{
    PSecBuffer buffer = token_buffer(desc);
    if (!buffer)
        return SEC_E_BUFFER_TOO_SMALL;
    if (allocate)
        return SEC_E_OK;
    return buffer->pvBuffer && buffer->cbBuffer >= length ? SEC_E_OK : SEC_E_BUFFER_TOO_SMALL;
}

SECURITY_STATUS write_token(PSecBufferDesc desc, int allocate, const unsigned char *message, ULONG length)
{
    PSecBuffer buffer = token_buffer(desc);
    NTSTATUS status;

    if (!buffer)
        return SEC_E_BUFFER_TOO_SMALL;
    if (allocate)
        return put_allocated_token(buffer, message, length);
    if (!buffer->pvBuffer || buffer->cbBuffer < length)
        return SEC_E_BUFFER_TOO_SMALL;
    if ((status = copy_to_client(length, buffer->pvBuffer, message))) {
        WARN("CopyToClientBuffer(dst=%p, len=%lu) failed: %#lx\n", buffer->pvBuffer, length, (ULONG)status);
        return SEC_E_INTERNAL_ERROR;
    }
    /* Set only after the copy has worked, so the caller never reads a new length for bytes that
       did not arrive. */
    buffer->cbBuffer = length;
    return SEC_E_OK;
}

/* A length of 0 tells the caller that there is no token to send; the buffer's pointer stays. */
void clear_token(PSecBufferDesc desc)
{
    PSecBuffer buffer = token_buffer(desc);
    if (buffer)
        buffer->cbBuffer = 0;
}

/* Writes an 8-byte field descriptor: the length, the same number again as the maximum, then the
   offset from the start of the message. Length 16 at offset 88 becomes 10 00 10 00 58 00 00 00. */
static void put_fields(unsigned char *p, unsigned length, unsigned long offset)
{
    put_u16(p, length);
    put_u16(p + 2, length);
    put_u32(p + 4, offset);
}

static int fields_are(const unsigned char *p, unsigned length, unsigned long offset)
{
    return get_u16(p) == length && get_u16(p + 2) == length && get_u32(p + 4) == offset;
}

static int header_is(const unsigned char *m, unsigned long type)
{
    return !memcmp(m, ntlmssp_signature, 8) && get_u32(m + 8) == type;
}

static int version_is(const unsigned char *p)
{
    return get_u32(p) == (unsigned long)(ntlm_version & 0xFFFFFFFFu) &&
           get_u32(p + 4) == (unsigned long)(ntlm_version >> 32);
}

DWORD negotiate_flags_for(ULONG req)
{
    DWORD flags = NEG_BASE_FLAGS;
    /* Any of the four requests turns on signing, and confidentiality adds sealing, so sealing
       never comes without signing. Integrity alone gives 0xE2088215, confidentiality 0xE2088235. */
    if (req & (ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_INTEGRITY))
        flags |= NTLMSSP_NEGOTIATE_SIGN;
    if (req & ISC_REQ_CONFIDENTIALITY)
        flags |= NTLMSSP_NEGOTIATE_SEAL;
    if (req & ISC_REQ_IDENTIFY)
        flags |= NTLMSSP_NEGOTIATE_IDENTIFY;
    return flags;
}

void build_negotiate(unsigned char m[NEGOTIATE_LEN], DWORD flags)
{
    memset(m, 0, NEGOTIATE_LEN);
    memcpy(m, ntlmssp_signature, 8);
    put_u32(m + 8, 1);
    put_u32(m + 12, flags);
    put_fields(m + 16, 0, NEGOTIATE_LEN);
    put_fields(m + 24, 0, NEGOTIATE_LEN);
    put_u64(m + 32, ntlm_version);
}

int parse_negotiate(const unsigned char *m, ULONG length, DWORD *flags)
{
    /* The length is tested first so that no later test reads past the end. The mask removes the
       optional bits: 0xE2088235 becomes 0xE2088201 and passes. On failure *flags stays untouched. */
    if (length != NEGOTIATE_LEN || !header_is(m, 1) || !fields_are(m + 16, 0, NEGOTIATE_LEN)
        || !fields_are(m + 24, 0, NEGOTIATE_LEN) || !version_is(m + 32)
        || (get_u32(m + 12) & NEG_FIXED_MASK) != NEG_FIXED_BITS)
        return 0;
    *flags = get_u32(m + 12);
    return 1;
}

void build_challenge(unsigned char m[CHALLENGE_LEN], DWORD flags, const unsigned char challenge[8])
{
    /* Bytes 32 to 39 get no value below and stay zero, which parse_challenge insists on. */
    memset(m, 0, CHALLENGE_LEN);
    memcpy(m, ntlmssp_signature, 8);
    put_u32(m + 8, 2);
    put_fields(m + 12, 0, CHALLENGE_LEN);
    put_u32(m + 20, flags);
    memcpy(m + 24, challenge, 8);
    put_fields(m + 40, 0, CHALLENGE_LEN);
    put_u64(m + 48, ntlm_version);
}

/* The flags must equal those passed in, so a server that adds or drops one is refused. The
   challenge value itself, bytes 24 to 31, is not judged here. */
int parse_challenge(const unsigned char *m, ULONG length, DWORD flags)
{
    static const unsigned char zero[8];
    return length == CHALLENGE_LEN && header_is(m, 2) && fields_are(m + 12, 0, CHALLENGE_LEN)
           && get_u32(m + 20) == flags && !memcmp(m + 32, zero, 8) && fields_are(m + 40, 0, CHALLENGE_LEN)
           && version_is(m + 48);
}

void calc_mic(const unsigned char key[16], const unsigned char *negotiate, const unsigned char *challenge,
              const unsigned char *authenticate, unsigned char mic[16])
{
    unsigned char copy[AUTHENTICATE_LEN];
    hmac_md5_state state;

    memcpy(copy, authenticate, AUTHENTICATE_LEN);
    /* The MIC cannot cover itself, so its bytes 72 to 87 count as zero. Working on a copy keeps a
       received message intact for comparing its own MIC afterwards. */
    memset(copy + 72, 0, 16);
    hmac_md5_init(&state, key, 16);
    hmac_md5_update(&state, negotiate, NEGOTIATE_LEN);
    hmac_md5_update(&state, challenge, CHALLENGE_LEN);
    hmac_md5_update(&state, copy, AUTHENTICATE_LEN);
    hmac_md5_final(&state, mic);
    secure_zero(copy, sizeof(copy));
}

void build_authenticate(unsigned char m[AUTHENTICATE_LEN], DWORD flags, const unsigned char key[16],
                        const unsigned char *negotiate, const unsigned char *challenge, const unsigned char proof[16])
{
    unsigned char mic[16];
    memset(m, 0, AUTHENTICATE_LEN);
    memcpy(m, ntlmssp_signature, 8);
    put_u32(m + 8, 3);
    put_fields(m + 12, 0, 88);
    /* The one field with content: 16 bytes of proof at 88, ending exactly at AUTHENTICATE_LEN. The
       empty fields after it point to that end. */
    put_fields(m + 20, 16, 88);
    put_fields(m + 28, 0, AUTHENTICATE_LEN);
    put_fields(m + 36, 0, AUTHENTICATE_LEN);
    put_fields(m + 44, 0, AUTHENTICATE_LEN);
    put_fields(m + 52, 0, AUTHENTICATE_LEN);
    put_u32(m + 60, flags);
    put_u64(m + 64, ntlm_version);
    memcpy(m + 88, proof, 16);
    /* Has to come after all other fields are filled in, the proof included, since the MIC covers
       them; a later change would make it wrong. */
    calc_mic(key, negotiate, challenge, m, mic);
    memcpy(m + 72, mic, 16);
    secure_zero(mic, sizeof(mic));
}

/* Judges the layout and flags only. The MIC and the proof are left to the caller, who can
   recompute the MIC with calc_mic. */
int check_authenticate_format(const unsigned char *m, ULONG length, DWORD flags)
{
    return length == AUTHENTICATE_LEN && header_is(m, 3) && fields_are(m + 12, 0, 88) && fields_are(m + 20, 16, 88)
           && fields_are(m + 28, 0, AUTHENTICATE_LEN) && fields_are(m + 36, 0, AUTHENTICATE_LEN)
           && fields_are(m + 44, 0, AUTHENTICATE_LEN) && fields_are(m + 52, 0, AUTHENTICATE_LEN)
           && get_u32(m + 60) == flags && version_is(m + 64);
}

ULONG client_attributes(ULONG req)
{
    /* Request bits can be returned directly because the matching ISC_RET values are the same;
       requests outside this list are dropped. */
    ULONG attrs = req & (ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION
                         | ISC_REQ_INTEGRITY | ISC_REQ_IDENTIFY);
    if (req & ISC_REQ_CONFIDENTIALITY)
        attrs |= ISC_RET_CONFIDENTIALITY | ISC_RET_INTEGRITY;
    return attrs;
}

ULONG server_attributes(DWORD flags, ULONG req)
{
    /* Only these two follow the server's request. Protection is reported from the negotiated
       flags, so a server asking for confidentiality does not see it when the client negotiated
       signing alone. */
    ULONG attrs = req & (ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_CONNECTION);
    if (flags & NTLMSSP_NEGOTIATE_SEAL)
        attrs |= ASC_RET_CONFIDENTIALITY;
    if (flags & NTLMSSP_NEGOTIATE_SIGN)
        attrs |= ASC_RET_REPLAY_DETECT | ASC_RET_SEQUENCE_DETECT | ASC_RET_INTEGRITY;
    if (flags & NTLMSSP_NEGOTIATE_IDENTIFY)
        attrs |= ASC_RET_IDENTIFY;
    return attrs;
}
