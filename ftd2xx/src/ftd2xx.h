/*
 * The D2XX interface as this shim presents it: the calls it exports, their
 * status numbers and the constants of their arguments.
 */
#ifndef ORVANE_FTD2XX_H
#define ORVANE_FTD2XX_H

#include <windows.h>

typedef PVOID FT_HANDLE;
typedef ULONG FT_STATUS;

enum
{
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_EEPROM_READ_FAILED = 11,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
};

/* How FT_OpenEx and FT_ListDevices name a device. */
#define FT_OPEN_BY_SERIAL_NUMBER 1
#define FT_OPEN_BY_DESCRIPTION 2
#define FT_OPEN_BY_LOCATION 4

#define FT_LIST_NUMBER_ONLY 0x80000000
#define FT_LIST_BY_INDEX 0x40000000
#define FT_LIST_ALL 0x20000000

#define FT_PURGE_RX 1
#define FT_PURGE_TX 2

/* What FT_SetEventNotification may watch; the bridge reports no line status. */
#define FT_EVENT_RXCHAR 1
#define FT_EVENT_MODEM_STATUS 2

typedef struct
{
    ULONG Flags;
    ULONG Type;
    ULONG ID;
    DWORD LocId;
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;
} FT_DEVICE_LIST_INFO_NODE;

#endif
