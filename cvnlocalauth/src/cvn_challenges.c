/* Where the outstanding challenges live: the instance's own memory under an
 * LSA, or the workspace's shared section when every program hosts the
 * package itself. */
#include "cvn_engine.h"
#include "cvn_runtime.h"

#define TABLE_MAGIC CVN_TAG('C', 'V', 'C', 'H')
#define TABLE_VERSION 1u

/* "Global" so that services see the same table as the user's programs; one
 * wineserver per workspace keeps workspaces apart. The version in the names
 * keeps a table of another layout out of reach. */
static const WCHAR section_name[] = L"Global\\cvnlocalauth-challenges-1";
static const WCHAR mutex_name[] = L"Global\\cvnlocalauth-challenges-1-lock";

/* Under the records' lock. */
static struct challenge_table *table;
static HANDLE table_mutex;
static HANDLE table_section;
static int table_held;

static void table_init_header(struct challenge_table *t)
{
    t->magic = TABLE_MAGIC;
    t->version = TABLE_VERSION;
    t->capacity = CVN_CHALLENGE_SLOTS;
    t->slot_size = sizeof(struct challenge);
    t->count = 0;
    t->next_seq = 1;
}

static int table_header_ok(const struct challenge_table *t)
{
    return t->magic == TABLE_MAGIC && t->version == TABLE_VERSION && t->capacity == CVN_CHALLENGE_SLOTS
           && t->slot_size == sizeof(struct challenge);
}

/* A program that died holding the mutex may have left the count short of
 * the truth; the slots themselves say it. */
static void table_recount(struct challenge_table *t)
{
    DWORD i, count = 0;
    for (i = 0; i < CVN_CHALLENGE_SLOTS; i++)
        if (t->slots[i].seq)
            count++;
    t->count = count;
}

/* The section's backing file lies in the user's runtime folder (RAM only,
 * private to the user) under a random name, and is marked for deletion as
 * soon as the section holds it: Wine removes it with the last program that
 * has the table open. Wine would back a section without a file by a file in
 * /tmp, which is a disk. */
static HANDLE create_backing_file(WCHAR *path, DWORD path_chars)
{
    WCHAR folder[MAX_PATH];
    unsigned char salt[8];
    DWORD length = GetEnvironmentVariableW(L"XDG_RUNTIME_DIR", folder, MAX_PATH), i;
    HANDLE file;

    if (!length || length >= MAX_PATH || folder[0] != L'/') {
        ERR("XDG_RUNTIME_DIR is not set to a folder: no RAM-only place for the challenge table\n");
        return INVALID_HANDLE_VALUE;
    }
    for (i = 0; i < length; i++)
        if (folder[i] == L'/')
            folder[i] = L'\\';
    if (!gen_random(salt, sizeof(salt))) {
        ERR("RNG failure\n");
        return INVALID_HANDLE_VALUE;
    }
    /* \\?\unix<folder>\cvnlocalauth-<16 random hex digits> */
    {
        const char *salt_hex = hex8(salt);
        WCHAR name[32] = L"\\cvnlocalauth-";
        DWORD at = lstrlenW(name);
        for (i = 0; salt_hex[i]; i++)
            name[at++] = (WCHAR)salt_hex[i];
        name[at] = 0;
        if (8 + length + at + 1 > path_chars)
            return INVALID_HANDLE_VALUE;
        lstrcpyW(path, L"\\\\?\\unix");
        lstrcatW(path, folder);
        lstrcatW(path, name);
    }
    file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       NULL, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, NULL);
    if (file == INVALID_HANDLE_VALUE)
        ERR("cannot create the challenge table in %ls (%lu)\n", folder, GetLastError());
    return file;
}

/* Opens the workspace's table, or makes it; called with the mutex held. */
static struct challenge_table *open_shared_table(void)
{
    WCHAR path[MAX_PATH + 64];
    struct challenge_table *t;
    HANDLE file;
    int created = 0;

    table_section = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, section_name);
    if (!table_section) {
        if ((file = create_backing_file(path, sizeof(path) / sizeof(*path))) == INVALID_HANDLE_VALUE)
            return NULL;
        table_section = CreateFileMappingW(file, NULL, PAGE_READWRITE, 0, sizeof(struct challenge_table),
                                           section_name);
        created = table_section && GetLastError() != ERROR_ALREADY_EXISTS;
        CloseHandle(file);
        DeleteFileW(path);
        if (!table_section) {
            ERR("cannot make the shared challenge table (%lu)\n", GetLastError());
            return NULL;
        }
    }
    t = MapViewOfFile(table_section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(struct challenge_table));
    if (!t) {
        ERR("cannot map the shared challenge table (%lu)\n", GetLastError());
        CloseHandle(table_section);
        table_section = NULL;
        return NULL;
    }
    if (created)
        table_init_header(t);
    if (!table_header_ok(t)) {
        ERR("the shared challenge table has another layout\n");
        UnmapViewOfFile(t);
        CloseHandle(table_section);
        table_section = NULL;
        return NULL;
    }
    TRACE("%s the shared challenge table\n", created ? "made" : "opened");
    return t;
}

struct challenge_table *challenges_enter(void)
{
    DWORD wait;

    if (!cvn_in_process()) {
        if (!table && (table = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(*table))))
            table_init_header(table);
        return table;
    }
    if (table_held)
        return table;
    if (!table_mutex && !(table_mutex = CreateMutexW(NULL, FALSE, mutex_name))) {
        ERR("cannot open the challenge table's mutex (%lu)\n", GetLastError());
        return NULL;
    }
    wait = WaitForSingleObject(table_mutex, INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        ERR("cannot take the challenge table's mutex (%lu)\n", GetLastError());
        return NULL;
    }
    table_held = 1;
    if (!table && !(table = open_shared_table()))
        return NULL;
    if (wait == WAIT_ABANDONED)
        table_recount(table);
    return table;
}

struct challenge_table *challenges_enter_if_open(void)
{
    return table ? challenges_enter() : NULL;
}

void challenges_leave(void)
{
    if (table_held) {
        table_held = 0;
        ReleaseMutex(table_mutex);
    }
}

/* The challenges themselves, with the lives, quotas and order of the
 * records they stand for (the records' lock and the table are held). */

static int server_is(const struct challenge *c, const owner *who, ULONGLONG handle)
{
    owner server = {c->server_pid, c->server_created};
    return c->seq && c->server_handle == handle && owner_match(&server, who);
}

static int served_by(const struct challenge *c, const owner *who)
{
    owner server = {c->server_pid, c->server_created};
    return c->seq && owner_match(&server, who);
}

DWORD challenge_count(const struct challenge_table *t)
{
    return t->count;
}

struct challenge *challenge_find(struct challenge_table *t, const unsigned char value[8])
{
    DWORD i;
    for (i = 0; i < CVN_CHALLENGE_SLOTS; i++)
        if (t->slots[i].seq && !memcmp(t->slots[i].challenge, value, 8))
            return &t->slots[i];
    return NULL;
}

struct challenge *challenge_of(struct challenge_table *t, const struct ctx *server)
{
    DWORD i;
    for (i = 0; i < CVN_CHALLENGE_SLOTS; i++)
        if (server_is(&t->slots[i], &server->owner, server->handle))
            return &t->slots[i];
    return NULL;
}

struct challenge *challenge_add(struct challenge_table *t, const struct ctx *server)
{
    DWORD i;
    for (i = 0; i < CVN_CHALLENGE_SLOTS; i++) {
        struct challenge *c = &t->slots[i];
        if (c->seq)
            continue;
        memset(c, 0, sizeof(*c));
        c->server_handle = server->handle;
        c->server_pid = server->owner.pid;
        c->server_created = server->owner.created;
        c->server_addr = (ULONGLONG)(ULONG_PTR)server;
        c->created = GetTickCount();
        c->seq = t->next_seq++;
        t->count++;
        return c;
    }
    return NULL;
}

void challenge_drop(struct challenge_table *t, struct challenge *c)
{
    secure_zero(c, sizeof(*c));
    t->count--;
}

void challenges_drop_for(struct challenge_table *t, const struct ctx *server)
{
    DWORD i;
    for (i = 0; i < CVN_CHALLENGE_SLOTS; i++)
        if (server_is(&t->slots[i], &server->owner, server->handle))
            challenge_drop(t, &t->slots[i]);
}

void challenges_purge_expired(struct challenge_table *t)
{
    DWORD now = GetTickCount(), i;
    for (i = 0; i < CVN_CHALLENGE_SLOTS; i++) {
        struct challenge *c = &t->slots[i];
        if (!c->seq)
            continue;
        if (now - c->created > kUnansweredLifeMs || (c->answered && now - c->answered_tick > kAnsweredLifeMs)) {
            cvn_log(CVN_LOG_TRACE, "pending_purge_expired", "challenge for server ctx %p expired\n",
                    (void *)(ULONG_PTR)c->server_addr);
            challenge_drop(t, c);
        }
    }
}

int challenge_quota_victim(struct challenge_table *t, const owner *who, struct challenge **victim)
{
    DWORD count = 0, i;
    struct challenge *oldest = NULL;

    *victim = NULL;
    for (i = 0; i < CVN_CHALLENGE_SLOTS; i++) {
        struct challenge *c = &t->slots[i];
        LONG age;
        if (!served_by(c, who))
            continue;
        count++;
        if (c->answered)
            continue;
        /* The earliest by the signed tick difference; on equal ticks the one
         * made first. */
        age = oldest ? (LONG)(oldest->created - c->created) : 1;
        if (!oldest || age > 0 || (age == 0 && c->seq < oldest->seq))
            oldest = c;
    }
    if (count < kMaxPendingsPerOwner)
        return 0;
    if (!oldest) {
        cvn_log(CVN_LOG_WARN, "pending_quota_victim", "pid %04lx has %lu answered challenges waiting, refusing a new one\n",
                who->pid, count);
        return -1;
    }
    *victim = oldest;
    return 0;
}

void challenge_evict(struct challenge_table *t, struct challenge *victim)
{
    cvn_log(CVN_LOG_WARN, "pending_evict", "pid %04lx has %u outstanding challenges, dropping the oldest\n",
            victim->server_pid, kMaxPendingsPerOwner);
    challenge_drop(t, victim);
}

void challenge_owners(const struct challenge_table *t, owner *list, DWORD *count, DWORD room)
{
    DWORD i, j;
    for (i = 0; i < CVN_CHALLENGE_SLOTS && *count < room; i++) {
        owner server = {t->slots[i].server_pid, t->slots[i].server_created};
        if (!t->slots[i].seq)
            continue;
        for (j = 0; j < *count && !owner_match(&list[j], &server); j++)
            ;
        if (j == *count)
            list[(*count)++] = server;
    }
}

void challenges_drop_owner(struct challenge_table *t, const owner *who)
{
    DWORD i;
    for (i = 0; i < CVN_CHALLENGE_SLOTS; i++)
        if (served_by(&t->slots[i], who))
            challenge_drop(t, &t->slots[i]);
}
