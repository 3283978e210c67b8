/* Seals and unseals 1 MiB messages through a build of the package's
 * user-mode half, for bench_localauth; prints the rate in MiB/s. */
#include "cvn_common.h"

#include <stdio.h>
#include <stdlib.h>

#define MESSAGE_BYTES (1u << 20)

int main(int argc, char **argv)
{
    typedef NTSTATUS(NTAPI * user_init_fn)(ULONG, PULONG, cvn_secpkg_user_function_table **, PULONG);
    cvn_secpkg_user_function_table *user;
    unsigned char packed[32], sig[16];
    unsigned char *message = malloc(MESSAGE_BYTES);
    LARGE_INTEGER frequency, start, end;
    ULONG version, count, i, rounds = argc > 2 ? (ULONG)atoi(argv[2]) : 64;
    HMODULE dll = argc > 1 ? LoadLibraryA(argv[1]) : NULL;
    user_init_fn init = dll ? (user_init_fn)(void *)GetProcAddress(dll, "SpUserModeInitialize") : NULL;
    int mode;

    /* The tests run in order, so init is called just once it is known to be non-null; a missing
       argument, DLL or export ends here. */
    if (!init || !message || init(SECPKG_INTERFACE_VERSION, &version, &user, &count)) {
        printf("usage: bench-seal <cvnlocalauth.dll> [rounds]\n");
        return 2;
    }
    /* Handles 1 and 2 get packed contexts that differ in the mode field alone. Handle 1 seals and
       handle 2 unseals, so both must carry the same last 16 bytes. */
    for (mode = 1; mode <= 2; mode++) {
        SecBuffer p = {32, SECBUFFER_TOKEN, packed};
        memcpy(packed, "LCVA", 4);
        put_u32(packed + 4, 1);
        put_u32(packed + 8, (unsigned long)mode);
        put_u32(packed + 12, 0xE2088235u);
        memset(packed + 16, 0x5A, 16);
        user->InitUserModeContext((LSA_SEC_HANDLE)mode, &p);
    }
    for (i = 0; i < MESSAGE_BYTES; i++)
        message[i] = (unsigned char)(i * 31);

    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    /* Each round seals the message in place and unseals it again, so the next round starts from
       the plain bytes. The buffers are described afresh because the calls are handed pointers to
       them. */
    for (i = 0; i < rounds; i++) {
        SecBuffer b[2] = {{MESSAGE_BYTES, SECBUFFER_DATA, message}, {16, SECBUFFER_TOKEN, sig}};
        SecBufferDesc d = {SECBUFFER_VERSION, 2, b};
        if (user->SealMessage(1, 0, &d, 0) || user->UnsealMessage(2, &d, 0, NULL)) {
            printf("seal or unseal failed\n");
            return 1;
        }
    }
    QueryPerformanceCounter(&end);
    /* One round is exactly 1 MiB, so rounds per second is the rate; the seal and unseal count once
       together. 64 rounds in 0.5 s print 128.0. */
    printf("seal_unseal_mib_per_s=%.1f\n",
           rounds / ((double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart));
    return 0;
}
