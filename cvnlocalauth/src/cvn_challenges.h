/* The outstanding challenges of the package instance: what a client's answer
 * must carry and what the server then learns. Under an LSA the instance is
 * one process and the table is its own memory. When the runtime hosts the
 * package in every program, the programs of the workspace share one table, a
 * named section with a named mutex in the workspace's namespace (its
 * wineserver), so a server in one program accepts a client in another. The
 * section lies in RAM only and every slot is wiped when its challenge goes.
 * Every function here is called with the records' lock held (cvn_records.c),
 * which also holds the table's mutex while it is in use. */
#ifndef CVN_CHALLENGES_H
#define CVN_CHALLENGES_H

#include "cvn_auth.h"

/* One slot: the same layout in both builds, so 32-bit and 64-bit programs
 * read each other's challenges. A free slot has seq 0. */
struct challenge {
    ULONGLONG seq; /* insertion order: higher is newer */
    ULONGLONG server_handle;
    ULONGLONG server_created;
    ULONGLONG server_addr; /* the server context's address, for log lines */
    DWORD server_pid;
    DWORD created;
    DWORD answered_tick;
    DWORD answered;
    unsigned char challenge[8];
    unsigned char session_key[16];
    unsigned char proof[16];
    WCHAR client_user[CVN_NAME_CHARS];
    WCHAR client_target[CVN_TARGET_CHARS];
};

#define CVN_CHALLENGE_SLOTS 1024u

struct challenge_table {
    DWORD magic;
    DWORD version;
    DWORD capacity;
    DWORD slot_size;
    DWORD count;
    DWORD reserved;
    ULONGLONG next_seq;
    struct challenge slots[CVN_CHALLENGE_SLOTS];
};

/* The table, opened or made on first use; NULL (logged) when it cannot be. */
struct challenge_table *challenges_enter(void);
/* The table when this program has opened it already, else NULL. */
struct challenge_table *challenges_enter_if_open(void);
/* Releases what challenges_enter took; called by the records' unlock. */
void challenges_leave(void);

#endif
