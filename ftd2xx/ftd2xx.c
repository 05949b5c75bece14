/* The D2XX enumeration entry points for Linux, answered from sysfs.
 *
 * Every USB device with vendor id 0403 is one record (one per interface for the multi-channel chips, whose
 * records carry the channel letter as the vendor library reports them). The strings come straight from the
 * kernel's copies of the USB string descriptors; whatever they hold, they are cut to the record's fields and
 * always end with a zero byte. */
#define _GNU_SOURCE /* strverscmp */
#include "d2xxapi.h"

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define D2XX_EXPORT __attribute__((visibility("default")))

enum
{
    FTDI_VENDOR_ID = 0x0403,
    MAX_CHANNELS = 4,
    ATTRIBUTE_SIZE = 512
};

/* Device types as the vendor library numbers them. */
enum
{
    TYPE_232R = 5,
    TYPE_2232H = 6,
    TYPE_4232H = 7,
    TYPE_232H = 8,
    TYPE_X_SERIES = 9,
    TYPE_UNKNOWN = 3,
};

enum
{
    FLAG_HISPEED = 2
};

static const char usbDevicesDir[] = "/sys/bus/usb/devices";

static pthread_mutex_t snapshotLock = PTHREAD_MUTEX_INITIALIZER;
static d2xx_device_record *snapshot;
static uint32_t snapshotCount;

/* Copies a string into a fixed field: cut to fit, always terminated, the rest zeroed. */
static void copyField(char *field, size_t size, const char *text)
{
    size_t length = strlen(text);
    if (length > size - 1)
        length = size - 1;
    memset(field, 0, size);
    memcpy(field, text, length);
}

/* Reads one sysfs attribute of a device into buffer (size bytes) as a string without its line end.
 * Returns 0 when the attribute does not exist or cannot be read. */
static int readAttribute(const char *device, const char *name, char *buffer, size_t size)
{
    char path[512];
    if (snprintf(path, sizeof path, "%s/%s/%s", usbDevicesDir, device, name) >= (int)sizeof path)
        return 0;
    FILE *file = fopen(path, "rb");
    if (!file)
        return 0;
    const size_t length = fread(buffer, 1, size - 1, file);
    const int failed = ferror(file);
    fclose(file);
    if (failed)
        return 0;
    buffer[length] = '\0';
    /* The kernel ends every attribute with a line feed; an embedded zero byte ends the text as well. */
    size_t end = strlen(buffer);
    while (end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r'))
        buffer[--end] = '\0';
    return 1;
}

/* Reads a hexadecimal (base 16) or decimal (base 10) number attribute; -1 when missing or not a number. */
static long readNumber(const char *device, const char *name, int base)
{
    char text[64];
    if (!readAttribute(device, name, text, sizeof text))
        return -1;
    char *end = NULL;
    const long value = strtol(text, &end, base);
    if (end == text || value < 0)
        return -1;
    while (*end == ' ' || *end == '\t')
        ++end;
    return *end == '\0' ? value : -1;
}

static uint32_t deviceType(long productId)
{
    switch (productId) {
    case 0x6001:
        return TYPE_232R;
    case 0x6010:
        return TYPE_2232H;
    case 0x6011:
        return TYPE_4232H;
    case 0x6014:
        return TYPE_232H;
    case 0x6015:
        return TYPE_X_SERIES;
    default:
        return TYPE_UNKNOWN;
    }
}

/* Bus number in the top byte, then one nibble per hub port of the device path ("1.4.2" -> 0x142). */
static uint32_t locationId(const char *device)
{
    const long bus = readNumber(device, "busnum", 10);
    char path[64];
    if (bus < 0 || !readAttribute(device, "devpath", path, sizeof path))
        return 0;
    uint32_t ports = 0;
    int digits = 0;
    for (const char *part = path; *part && digits < 6;) {
        char *end = NULL;
        const long port = strtol(part, &end, 10);
        if (end == part)
            break;
        ports = (ports << 4) | (uint32_t)(port & 0xf);
        ++digits;
        part = *end == '.' ? end + 1 : end;
        if (*end != '.')
            break;
    }
    return ((uint32_t)(bus & 0xff) << 24) | ports;
}

static int compareNames(const void *a, const void *b)
{
    return strverscmp(*(char *const *)a, *(char *const *)b);
}

/* The names of the entries of the USB device folder, sorted so the records come in bus order. */
static char **listDevices(size_t *count)
{
    *count = 0;
    DIR *dir = opendir(usbDevicesDir);
    if (!dir)
        return NULL;
    char **names = NULL;
    size_t capacity = 0;
    const struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        /* Interfaces ("1-3:1.0") and the dot entries carry no device attributes. */
        if (entry->d_name[0] == '.' || strchr(entry->d_name, ':'))
            continue;
        if (*count == capacity) {
            const size_t grown = capacity ? capacity * 2 : 16;
            char **bigger = realloc(names, grown * sizeof *names);
            if (!bigger)
                break;
            names = bigger;
            capacity = grown;
        }
        char *name = strdup(entry->d_name);
        if (!name)
            break;
        names[(*count)++] = name;
    }
    closedir(dir);
    if (*count > 1)
        qsort(names, *count, sizeof *names, compareNames);
    return names;
}

/* Appends the records of one device; returns 0 when memory ran out. */
static int addDevice(const char *device, d2xx_device_record **records, uint32_t *count, uint32_t *capacity)
{
    if (readNumber(device, "idVendor", 16) != FTDI_VENDOR_ID)
        return 1;
    const long productId = readNumber(device, "idProduct", 16);
    long channels = readNumber(device, "bNumInterfaces", 10);
    if (channels < 1 || channels > MAX_CHANNELS)
        channels = 1;

    char serial[ATTRIBUTE_SIZE] = "";
    char product[ATTRIBUTE_SIZE] = "";
    if (!readAttribute(device, "serial", serial, sizeof serial))
        serial[0] = '\0';
    if (!readAttribute(device, "product", product, sizeof product))
        product[0] = '\0';
    char speed[16] = "";
    const int highSpeed = readAttribute(device, "speed", speed, sizeof speed) && atoi(speed) >= 480;
    const uint32_t location = locationId(device);

    for (long channel = 0; channel < channels; ++channel) {
        if (*count == *capacity) {
            const uint32_t grown = *capacity ? *capacity * 2 : 16;
            d2xx_device_record *bigger = realloc(*records, grown * sizeof **records);
            if (!bigger)
                return 0;
            *records = bigger;
            *capacity = grown;
        }
        d2xx_device_record *record = &(*records)[(*count)++];
        memset(record, 0, sizeof *record);
        record->flags = highSpeed ? FLAG_HISPEED : 0;
        record->type = deviceType(productId);
        record->id = ((uint32_t)FTDI_VENDOR_ID << 16) | (uint32_t)(productId < 0 ? 0 : productId & 0xffff);
        record->locationId = location ? location + (uint32_t)channel : 0;
        if (channels == 1) {
            copyField(record->serialNumber, sizeof record->serialNumber, serial);
            copyField(record->description, sizeof record->description, product);
        } else {
            /* Multi-channel chips: "<serial>A" and "<product> A" for the first channel, and so on. The letter
             * goes after whatever part of the string fits. */
            const char letter = (char)('A' + channel);
            char text[D2XX_DESCRIPTION_SIZE + 2];
            snprintf(text, sizeof text, "%.*s%c", D2XX_SERIAL_SIZE - 2, serial, letter);
            copyField(record->serialNumber, sizeof record->serialNumber, text);
            snprintf(text, sizeof text, "%.*s %c", D2XX_DESCRIPTION_SIZE - 3, product, letter);
            copyField(record->description, sizeof record->description, text);
        }
    }
    return 1;
}

D2XX_EXPORT d2xx_status D2XX_CALL FT_CreateDeviceInfoList(uint32_t *deviceCount)
{
    if (!deviceCount)
        return D2XX_INVALID_PARAMETER;

    size_t deviceNames = 0;
    char **names = listDevices(&deviceNames);
    d2xx_device_record *records = NULL;
    uint32_t count = 0;
    uint32_t capacity = 0;
    int complete = 1;
    for (size_t i = 0; i < deviceNames; ++i) {
        if (complete)
            complete = addDevice(names[i], &records, &count, &capacity);
        free(names[i]);
    }
    free(names);
    if (!complete) {
        free(records);
        return D2XX_OTHER_ERROR;
    }

    pthread_mutex_lock(&snapshotLock);
    free(snapshot);
    snapshot = records;
    snapshotCount = count;
    pthread_mutex_unlock(&snapshotLock);

    *deviceCount = count;
    return D2XX_OK;
}

D2XX_EXPORT d2xx_status D2XX_CALL FT_GetDeviceInfoList(d2xx_device_record *records, uint32_t *deviceCount)
{
    if (!deviceCount || !records)
        return D2XX_INVALID_PARAMETER;

    pthread_mutex_lock(&snapshotLock);
    const uint32_t filled = *deviceCount < snapshotCount ? *deviceCount : snapshotCount;
    if (filled > 0)
        memcpy(records, snapshot, filled * sizeof *records);
    pthread_mutex_unlock(&snapshotLock);

    *deviceCount = filled;
    return D2XX_OK;
}
