/* The runtime layer: the LSA's services as the package uses them, answered
 * by the LSA's own function table or, when the runtime hosts the package
 * inside the calling program, by the program itself. */
#include "cvn_runtime.h"

enum { RUNTIME_UNCHOSEN, RUNTIME_LSA, RUNTIME_IN_PROCESS };
static LONG runtime = RUNTIME_UNCHOSEN;

void cvn_runtime_choose(PLSA_SECPKG_FUNCTION_TABLE table)
{
    /* Without GetCallInfo no LSA can say whose call it serves. */
    LONG chosen = table && table->GetCallInfo ? RUNTIME_LSA : RUNTIME_IN_PROCESS;
    if (InterlockedCompareExchange(&runtime, chosen, RUNTIME_UNCHOSEN) != RUNTIME_UNCHOSEN)
        return;
    if (chosen == RUNTIME_LSA)
        TRACE("LSA function table %p: calls come through the LSA\n", (void *)table);
    else
        WARN("no LSA function table%s: the package runs inside the calling program\n",
             table ? " with GetCallInfo" : "");
}

int cvn_in_process(void)
{
    return runtime == RUNTIME_IN_PROCESS;
}

int get_call_info(SECPKG_CALL_INFO *info)
{
    memset(info, 0, sizeof(*info));
    if (cvn_in_process()) {
        /* A program of this package's own width, on its own thread. */
        info->ProcessId = GetCurrentProcessId();
        info->ThreadId = GetCurrentThreadId();
        info->CallCount = 1;
        return 1;
    }
    return lsa && lsa->GetCallInfo && lsa->GetCallInfo(info);
}

/* Whether [p, p + length) is committed memory of this process that may be
 * read (or written), as the LSA would find out when copying. */
static int local_range_ok(const void *p, ULONG length, int write)
{
    const unsigned char *at = p, *end = at + length;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ
                           | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    MEMORY_BASIC_INFORMATION region;

    if (!length)
        return 1;
    if (!p || end < at)
        return 0;
    while (at < end) {
        if (!VirtualQuery(at, &region, sizeof(region)) || region.State != MEM_COMMIT
            || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) || !(region.Protect & (write ? writable : readable)))
            return 0;
        at = (const unsigned char *)region.BaseAddress + region.RegionSize;
    }
    return 1;
}

#define STATUS_ACCESS_VIOLATION_CODE ((NTSTATUS)0xC0000005L)

/* In-process the client's memory is this program's: checked, then copied. */
static NTSTATUS copy_in_process(void *to, const void *from, ULONG length, const void *client, int write)
{
    if (!local_range_ok(client, length, write))
        return STATUS_ACCESS_VIOLATION_CODE;
    memcpy(to, from, length);
    return STATUS_SUCCESS;
}

NTSTATUS copy_from_client(ULONG length, void *local, const void *client)
{
    if (cvn_in_process())
        return copy_in_process(local, client, length, client, 0);
    if (!lsa || !lsa->CopyFromClientBuffer)
        return SEC_E_INTERNAL_ERROR;
    return lsa->CopyFromClientBuffer(NULL, length, local, (PVOID)client);
}

NTSTATUS copy_to_client(ULONG length, void *client, const void *local)
{
    if (cvn_in_process())
        return copy_in_process(client, local, length, client, 1);
    if (!lsa || !lsa->CopyToClientBuffer)
        return SEC_E_INTERNAL_ERROR;
    return lsa->CopyToClientBuffer(NULL, length, client, (PVOID)local);
}

NTSTATUS client_alloc(ULONG length, void **client)
{
    NTSTATUS status;
    *client = NULL;
    if (cvn_in_process()) {
        /* The runtime's FreeContextBuffer frees from the process heap. */
        *client = HeapAlloc(GetProcessHeap(), 0, length ? length : 1);
        return *client ? STATUS_SUCCESS : SEC_E_INSUFFICIENT_MEMORY;
    }
    if (!lsa || !lsa->AllocateClientBuffer)
        return SEC_E_INTERNAL_ERROR;
    if ((status = lsa->AllocateClientBuffer(NULL, length, client)))
        return status;
    return *client ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
}

void client_free(void *client)
{
    if (cvn_in_process())
        HeapFree(GetProcessHeap(), 0, client);
    else if (lsa && lsa->FreeClientBuffer)
        lsa->FreeClientBuffer(NULL, client);
}

static void *lsa_heap_alloc(ULONG length)
{
    return lsa && lsa->AllocateLsaHeap ? lsa->AllocateLsaHeap(length) : NULL;
}

SECURITY_STATUS put_allocated_token(PSecBuffer buffer, const unsigned char *message, ULONG length)
{
    void *block;
    if (cvn_in_process()) {
        /* Freed by the caller with FreeContextBuffer; nothing is left for a
         * runtime to carry over, so the buffer is not flagged. */
        if (!(block = HeapAlloc(GetProcessHeap(), 0, length)))
            return SEC_E_INSUFFICIENT_MEMORY;
        memcpy(block, message, length);
        buffer->pvBuffer = block;
        buffer->cbBuffer = length;
        return SEC_E_OK;
    }
    if (!(block = lsa_heap_alloc(length)))
        return SEC_E_INSUFFICIENT_MEMORY;
    memcpy(block, message, length);
    buffer->pvBuffer = block;
    buffer->cbBuffer = length;
    buffer->BufferType |= SECBUFFER_UNMAPPED;
    return SEC_E_OK;
}

SECURITY_STATUS hand_over_packed(unsigned char packed[PACKED_LEN], PBOOLEAN mapped, PSecBuffer context_data)
{
    unsigned char *block;
    /* An LSA that takes no context data gets nothing it would have to free. */
    if (!context_data) {
        secure_zero(packed, PACKED_LEN);
        return SEC_E_OK;
    }
    block = lsa_heap_alloc(PACKED_LEN);
    if (block)
        memcpy(block, packed, PACKED_LEN);
    secure_zero(packed, PACKED_LEN);
    if (!block)
        return SEC_E_INSUFFICIENT_MEMORY;
    if (mapped)
        *mapped = TRUE;
    context_data->pvBuffer = block;
    context_data->cbBuffer = PACKED_LEN;
    return SEC_E_OK;
}
