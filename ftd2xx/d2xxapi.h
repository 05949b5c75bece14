/* The two entry points of the D2XX driver library that port discovery uses, declared as the tool calls them.
 * Our own Linux layer (ftd2xx.c) implements them from sysfs; on Windows the vendor's DLL is loaded instead.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define D2XX_CALL __stdcall
#else
#define D2XX_CALL
#endif

typedef uint32_t d2xx_status;
enum
{
    D2XX_OK = 0,
    D2XX_INVALID_PARAMETER = 6,
    D2XX_OTHER_ERROR = 18
};

enum
{
    D2XX_SERIAL_SIZE = 16,
    D2XX_DESCRIPTION_SIZE = 64
};

/* One device record; only the serial number and the description are read by the tool. */
typedef struct d2xx_device_record
{
    uint32_t flags;
    uint32_t type;
    uint32_t id;
    uint32_t locationId;
    char serialNumber[D2XX_SERIAL_SIZE];
    char description[D2XX_DESCRIPTION_SIZE];
    void *handle;
} d2xx_device_record;

typedef d2xx_status(D2XX_CALL *d2xx_create_device_info_list_fn)(uint32_t *deviceCount);
typedef d2xx_status(D2XX_CALL *d2xx_get_device_info_list_fn)(d2xx_device_record *records,
                                                             uint32_t *deviceCount);

#ifdef __cplusplus
}
#endif
