/*
 * Drives the Wi-Fi shim for tests/WiFiShimUnderWine.cpp. It loads
 * "iphlpapi.dll" from its own folder (the shim, with the DLL override
 * iphlpapi=n,b) and runs its arguments as a script of commands, printing
 * what each call answered:
 *
 *   gaa FAMILY FLAGS    GetAdaptersAddresses; one line per adapter
 *   gaa-small FAMILY    the same with a 16-byte buffer; rc and size
 *   gai                 GetAdaptersInfo
 *   iftable | iftable-ex | ifentry INDEX
 *   pool N              N adapters of new names, each walk kept in its own
 *                       buffer; then every kept description
 *   env NAME VALUE | unset NAME
 *   state TEXT          writes CVN_WIFI_STATE_FILE ("\n" in TEXT is a LF)
 *                       with a write time of its own, later than any before
 *   state-same-stamp TEXT   the same, keeping the file's earlier write time
 *   nostate             deletes it
 *   fake COMMAND        fake_iphlpwine_control of the stand-in library
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Large enough for a whole adapter list at the first try, so the probe has no loop that grows the
   buffer. */
#define LIST_BYTES 65536

/* WINAPI is part of each type because on i386 the callee removes the arguments from the stack; a
   pointer without it would leave the stack wrong after the call. */
typedef ULONG(WINAPI *gaa_fn)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
typedef ULONG(WINAPI *gai_fn)(PIP_ADAPTER_INFO, PULONG);
typedef DWORD(WINAPI *get_if_entry2_fn)(PMIB_IF_ROW2);
typedef DWORD(WINAPI *get_if_table2_fn)(PMIB_IF_TABLE2 *);
typedef DWORD(WINAPI *get_if_table2_ex_fn)(MIB_IF_TABLE_LEVEL, PMIB_IF_TABLE2 *);
typedef void(WINAPI *free_mib_table_fn)(PVOID);
typedef const char *(WINAPI *control_fn)(const char *);

/* Set once by main before the first command runs; need() looks up every export here. */
static HMODULE g_shim;

/* A missing export ends the whole script with exit code 2, so callers can use the result without a
   check. */
static FARPROC need(const char *name)
{
    FARPROC proc = GetProcAddress(g_shim, name);
    if (!proc) {
        printf("missing export %s\n", name);
        exit(2);
    }
    return proc;
}

/* Each line starts with two spaces, which is how the test tells it from a command's header line.
   The ipv4 value counts the adapter's AF_INET addresses, so an IPv6-only adapter prints ipv4=0. */
static void print_list(const IP_ADAPTER_ADDRESSES *a)
{
    for (; a; a = a->Next) {
        int ipv4 = 0;
        for (const IP_ADAPTER_UNICAST_ADDRESS *u = a->FirstUnicastAddress; u; u = u->Next)
            ipv4 += u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET;
        printf("  if=%lu type=%lu ipv4=%d friendly=%ls desc=%ls\n", a->IfIndex, a->IfType, ipv4,
               a->FriendlyName ? a->FriendlyName : L"(null)", a->Description ? a->Description : L"(null)");
    }
}

/* Hands back the buffer whatever the call answered, and the caller frees it. Its content means
   something only when rc is ERROR_SUCCESS. */
static IP_ADAPTER_ADDRESSES *query(ULONG family, ULONG flags, ULONG *rc)
{
    ULONG size = LIST_BYTES;
    IP_ADAPTER_ADDRESSES *list = malloc(size);
    *rc = ((gaa_fn)(void *)need("GetAdaptersAddresses"))(family, flags, NULL, list, &size);
    return list;
}

static void gaa(ULONG family, ULONG flags)
{
    ULONG rc;
    IP_ADAPTER_ADDRESSES *list = query(family, flags, &rc);
    printf("gaa rc=%lu\n", rc);
    if (rc == ERROR_SUCCESS)
        print_list(list);
    free(list);
}

static void gaa_small(ULONG family)
{
    /* Too short for even one entry, so a working call has to overflow. The output tells only
       whether the size grew past 16, because the exact need depends on the list. */
    BYTE small[16];
    ULONG size = sizeof(small);
    const ULONG rc = ((gaa_fn)(void *)need("GetAdaptersAddresses"))(family, 0, NULL, (void *)small, &size);
    printf("gaa-small rc=%lu grown=%d\n", rc, size > sizeof(small));
}

static void gai(void)
{
    ULONG size = LIST_BYTES, rc;
    IP_ADAPTER_INFO *list = malloc(size);
    rc = ((gai_fn)(void *)need("GetAdaptersInfo"))(list, &size);
    printf("gai rc=%lu\n", rc);
    /* After an error the loop starts at NULL and prints nothing, as the buffer was never filled. */
    for (const IP_ADAPTER_INFO *a = rc == ERROR_SUCCESS ? list : NULL; a; a = a->Next)
        printf("  index=%lu type=%u desc=%s\n", a->Index, a->Type, a->Description);
    free(list);
}

static void print_row(const MIB_IF_ROW2 *row)
{
    printf("  if=%lu type=%lu media=%d physical=%d alias=%ls desc=%ls\n", row->InterfaceIndex, row->Type,
           (int)row->MediaType, (int)row->PhysicalMediumType, row->Alias, row->Description);
}

static void iftable(int ex)
{
    MIB_IF_TABLE2 *table = NULL;
    const DWORD rc = ex ? ((get_if_table2_ex_fn)(void *)need("GetIfTable2Ex"))(MibIfTableNormal, &table)
                        : ((get_if_table2_fn)(void *)need("GetIfTable2"))(&table);
    printf("%s rc=%lu\n", ex ? "iftable-ex" : "iftable", rc);
    /* Without success there is no table to print or to free. */
    if (rc != NO_ERROR)
        return;
    for (ULONG i = 0; i < table->NumEntries; i++)
        print_row(&table->Table[i]);
    /* Through the shim's forwarder to the library beside it. */
    ((free_mib_table_fn)(void *)need("FreeMibTable"))(table);
}

static void ifentry(DWORD index)
{
    MIB_IF_ROW2 row;
    /* With the rest of the row zero, InterfaceLuid is 0 too and the interface is looked up by its
       index. */
    memset(&row, 0, sizeof(row));
    row.InterfaceIndex = index;
    const DWORD rc = ((get_if_entry2_fn)(void *)need("GetIfEntry2"))(&row);
    printf("ifentry rc=%lu\n", rc);
    if (rc == NO_ERROR)
        print_row(&row);
}

static void fake(const char *command)
{
    /* The shim loads a library of this name too. Windows keeps one copy of a loaded module, so
       commands given here reach the same fixture state the shim's calls use. */
    HMODULE real = LoadLibraryW(L"iphlpwine.dll");
    /* Wine's own library lacks this export; the answer is then the text in brackets instead of a
       failed call. */
    control_fn control = real ? (control_fn)(void *)GetProcAddress(real, "fake_iphlpwine_control") : NULL;
    printf("fake %s\n", control ? control(command) : "(no stand-in library)");
}

/* All lists stay allocated until every walk is done, and only then are they printed. A description
   that a later walk rewrote would show up as a wrong name in an earlier list. */
static void pool(int count)
{
    IP_ADAPTER_ADDRESSES **kept = calloc((size_t)count, sizeof(*kept));
    fake("scenario named");
    for (int i = 0; i < count; i++) {
        char command[32];
        ULONG rc;
        /* Names run upward from en10, so a count of 17 ends with en26, and no name comes twice. */
        snprintf(command, sizeof(command), "name en%d", 10 + i);
        fake(command);
        kept[i] = query(AF_INET, 0, &rc);
        if (rc != ERROR_SUCCESS)
            printf("pool walk %d rc=%lu\n", i, rc);
    }
    /* Printed after the walks, since each fake command prints a header of its own. The adapter
       lines then belong to this last header. */
    printf("pool\n");
    for (int i = 0; i < count; i++) {
        print_list(kept[i]);
        free(kept[i]);
    }
    free(kept);
}

/* Puts the text in the state file and then sets its write time by hand, so a script controls size
   and time separately. "mode=never" and "mode=auto " are both 10 bytes: with the same stamp,
   neither size nor time shows the change. */
static void write_state(const char *text, int same_stamp)
{
    char path[MAX_PATH], content[4096];
    size_t length = 0;
    FILETIME written;
    HANDLE file;
    DWORD done;

    if (!GetEnvironmentVariableA("CVN_WIFI_STATE_FILE", path, sizeof(path))) {
        printf("no CVN_WIFI_STATE_FILE\n");
        exit(2);
    }
    /* Stops at 4095 bytes. A backslash followed by n becomes one LF; a real LF in the argument is
       copied as it is. */
    for (; *text && length + 1 < sizeof(content); text++) {
        if (text[0] == '\\' && text[1] == 'n') {
            content[length++] = '\n';
            text++;
        } else {
            content[length++] = *text;
        }
    }
    /* OPEN_ALWAYS keeps an existing file and its write time, which the next step needs, and
       creates the file when there is none. */
    file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        printf("cannot write %s\n", path);
        exit(2);
    }
    /* Must come before WriteFile, which would replace the earlier time. */
    GetFileTime(file, NULL, NULL, &written);
    WriteFile(file, content, (DWORD)length, &done, NULL);
    /* Cuts the file at the end of the new text; otherwise a shorter text would leave the tail of
       the old one. */
    SetEndOfFile(file);
    if (!same_stamp) {
        /* Two writes may fall into one tick of the file system's clock. */
        static ULONGLONG bump;
        ULARGE_INTEGER now;
        GetSystemTimeAsFileTime(&written);
        now.LowPart = written.dwLowDateTime;
        now.HighPart = written.dwHighDateTime;
        /* File times count 100 ns steps, so 10000000 is one second. The first write is stamped one
           second ahead of the clock, the second two seconds, and so on, which keeps the stamps
           rising even within one tick. */
        now.QuadPart += ++bump * 10000000ull;
        written.dwLowDateTime = now.LowPart;
        written.dwHighDateTime = now.HighPart;
    }
    /* Comes after the last change to the file, so that the chosen time is the one that stays. */
    SetFileTime(file, NULL, NULL, &written);
    CloseHandle(file);
    printf("state written\n");
}

int main(int argc, char **argv)
{
    g_shim = LoadLibraryW(L"iphlpapi.dll");
    if (!g_shim) {
        printf("cannot load iphlpapi.dll (%lu)\n", GetLastError());
        return 2;
    }
    /* The whole script runs in one process, so what the shim remembers from one command is still
       there for the next. */
    for (int i = 1; i < argc; i++) {
        const char *command = argv[i];
        /* Arguments left after the command word. A command with too few of them matches no branch
           and ends as a bad command. */
        const int more = argc - i - 1;
        if (strcmp(command, "gaa") == 0 && more >= 2) {
            /* Base 0 accepts both forms the tests use, "2" and "0x90". */
            gaa(strtoul(argv[i + 1], NULL, 0), strtoul(argv[i + 2], NULL, 0));
            i += 2;
        } else if (strcmp(command, "gaa-small") == 0 && more >= 1) {
            gaa_small(strtoul(argv[++i], NULL, 0));
        } else if (strcmp(command, "gai") == 0) {
            gai();
        } else if (strcmp(command, "iftable") == 0 || strcmp(command, "iftable-ex") == 0) {
            iftable(strcmp(command, "iftable-ex") == 0);
        } else if (strcmp(command, "ifentry") == 0 && more >= 1) {
            ifentry(strtoul(argv[++i], NULL, 0));
        } else if (strcmp(command, "pool") == 0 && more >= 1) {
            pool(atoi(argv[++i]));
        } else if (strcmp(command, "env") == 0 && more >= 2) {
            /* Changes the environment of this process, which the shim shares. It prints nothing,
               so it adds no block to the answers a test counts. */
            SetEnvironmentVariableA(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (strcmp(command, "unset") == 0 && more >= 1) {
            SetEnvironmentVariableA(argv[++i], NULL);
        } else if (strcmp(command, "state") == 0 && more >= 1) {
            write_state(argv[++i], 0);
        } else if (strcmp(command, "state-same-stamp") == 0 && more >= 1) {
            write_state(argv[++i], 1);
        } else if (strcmp(command, "nostate") == 0) {
            char path[MAX_PATH];
            if (GetEnvironmentVariableA("CVN_WIFI_STATE_FILE", path, sizeof(path)))
                DeleteFileA(path);
            printf("state deleted\n");
        } else if (strcmp(command, "fake") == 0 && more >= 1) {
            fake(argv[++i]);
        } else {
            printf("bad command %s\n", command);
            /* Answers printed so far still come out, but the exit code tells the test that the
               script did not finish. */
            return 2;
        }
    }
    return 0;
}
