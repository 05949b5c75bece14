/* A stand-in D2XX library for the cases sysfs cannot produce: an error status, a library that claims more
 * records than it was given room for, fields filled to the brim without a terminating zero, and (built with
 * FAKE_WITHOUT_GET_LIST) a library that lacks the second entry point. The case is chosen through the
 * environment variable VELTRANA_FAKE_D2XX at every call. */
#include "d2xxapi.h"

#include <stdlib.h>
#include <string.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

/* What the tool passed at its last call, for the test to check. */
FAKE_EXPORT uint32_t fakeLastRoom = 12345;
FAKE_EXPORT int fakeLastBufferWasNull = -1;

static const char *fakeCase(void)
{
    const char *value = getenv("VELTRANA_FAKE_D2XX");
    return value ? value : "";
}

FAKE_EXPORT d2xx_status D2XX_CALL FT_CreateDeviceInfoList(uint32_t *deviceCount)
{
    const char *c = fakeCase();
    if (!strcmp(c, "zero"))
        *deviceCount = 0;
    else if (!strcmp(c, "brim"))
        *deviceCount = 2;
    else
        *deviceCount = 1;
    return D2XX_OK;
}

#ifndef FAKE_WITHOUT_GET_LIST
/* Like the vendor's fields: a text that fills its field gets no zero byte. */
static void fill(d2xx_device_record *record, const char *serial, const char *description)
{
    memset(record, 0, sizeof *record);
    const size_t serialLength = strlen(serial);
    const size_t descriptionLength = strlen(description);
    memcpy(record->serialNumber, serial,
           serialLength < sizeof record->serialNumber ? serialLength : sizeof record->serialNumber);
    memcpy(record->description, description,
           descriptionLength < sizeof record->description ? descriptionLength : sizeof record->description);
}

FAKE_EXPORT d2xx_status D2XX_CALL FT_GetDeviceInfoList(d2xx_device_record *records, uint32_t *deviceCount)
{
    const char *c = fakeCase();
    fakeLastRoom = *deviceCount;
    fakeLastBufferWasNull = records == NULL;
    if (!records)
        return D2XX_INVALID_PARAMETER;
    if (!strcmp(c, "error")) {
        *deviceCount = 0;
        return D2XX_OTHER_ERROR;
    }
    if (!strcmp(c, "zero")) {
        *deviceCount = 0;
        return D2XX_OK;
    }
    if (!strcmp(c, "brim") && *deviceCount >= 2) {
        fill(&records[0], "FT140ABCDEFGHIJK", "TALVENOR_GAS");
        fill(&records[1], "FT141AB", "0123456789012345678901234567890123456789012345678901234567890123");
        records[1].handle = (void *)0x1;
        return D2XX_OK;
    }
    fill(&records[0], "FT140AB", "TALVENOR_GAS");
    if (!strcmp(c, "overcount"))
        *deviceCount = 1000;
    return D2XX_OK;
}
#endif
