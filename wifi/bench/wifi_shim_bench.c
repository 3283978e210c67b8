/*
 * Times GetAdaptersAddresses through the Wi-Fi shim against Wine's own
 * function called directly, in one process: the shim is "iphlpapi.dll" in
 * this program's folder (DLL override iphlpapi=n,b) and Wine's library is
 * the "iphlpwine.dll" beside it that the shim forwards to. Run by
 * macapp/bench/WiFiShim (bench_wifi_shim), which prepares the folder.
 *
 *   wifi-shim-bench [ROUNDS]
 *
 * Prints one line per query shape: "case=... direct_us=... shim_us=...
 * ratio=...", the median over the rounds of each side's time per call.
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <stdio.h>
#include <stdlib.h>

#define LIST_BYTES 65536
#define CALLS_PER_ROUND 40
#define MAX_ROUNDS 101

typedef ULONG(WINAPI *gaa_fn)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

static void *g_list;

static double seconds(void)
{
    static LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    if (!frequency.QuadPart)
        QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

/* Microseconds per call over one round; a failing call ends the program. */
static double round_us(gaa_fn call, ULONG family, ULONG flags)
{
    const double start = seconds();
    for (int i = 0; i < CALLS_PER_ROUND; i++) {
        ULONG size = LIST_BYTES;
        const ULONG rc = call(family, flags, NULL, g_list, &size);
        if (rc != ERROR_SUCCESS) {
            printf("GetAdaptersAddresses failed: %lu\n", rc);
            exit(2);
        }
    }
    return (seconds() - start) * 1e6 / CALLS_PER_ROUND;
}

static int compare(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static void measure(const char *name, gaa_fn shim, gaa_fn direct, ULONG family, ULONG flags, int rounds)
{
    double shim_us[MAX_ROUNDS], direct_us[MAX_ROUNDS];

    round_us(shim, family, flags);
    round_us(direct, family, flags);
    /* Interleaved, so a slow moment of the machine hits both sides. */
    for (int r = 0; r < rounds; r++) {
        direct_us[r] = round_us(direct, family, flags);
        shim_us[r] = round_us(shim, family, flags);
    }
    qsort(shim_us, (size_t)rounds, sizeof(double), compare);
    qsort(direct_us, (size_t)rounds, sizeof(double), compare);
    printf("case=%s direct_us=%.1f shim_us=%.1f ratio=%.3f\n", name, direct_us[rounds / 2], shim_us[rounds / 2],
           shim_us[rounds / 2] / direct_us[rounds / 2]);
}

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 21;
    HMODULE shim = LoadLibraryW(L"iphlpapi.dll");
    HMODULE real = LoadLibraryW(L"iphlpwine.dll");
    gaa_fn shim_gaa = shim ? (gaa_fn)(void *)GetProcAddress(shim, "GetAdaptersAddresses") : NULL;
    gaa_fn real_gaa = real ? (gaa_fn)(void *)GetProcAddress(real, "GetAdaptersAddresses") : NULL;

    if (rounds < 1 || rounds > MAX_ROUNDS)
        rounds = 21;
    if (!shim_gaa || !real_gaa || shim_gaa == real_gaa) {
        printf("cannot load the shim and Wine's library side by side\n");
        return 2;
    }
    g_list = malloc(LIST_BYTES);
    measure("inet", shim_gaa, real_gaa, AF_INET, 0, rounds);
    measure("unspec-prefix-gateways", shim_gaa, real_gaa, AF_UNSPEC,
            GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS, rounds);
    free(g_list);
    return 0;
}
