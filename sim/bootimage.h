#pragma once

#include <QByteArray>
#include <QMap>

#include <optional>

// The bootloader's view of a firmware image: Intel HEX records parsed and judged one line at a time, bytes
// filled into flash pages, the image kept at the end-of-file record. No threads, no descriptors.
class BootImage
{
public:
    // One decoded record: the bytes behind the colon (count, address, type, data).
    struct Record
    {
        int type = 0;
        quint16 address = 0;
        QByteArray data;
    };
    using Bytes = QMap<quint32, quint8>; // bytes by address

    // Whether `data` is exactly one Intel HEX record: ':' + count, address, type, count data bytes and
    // checksum, all as hex digit pairs. The checksum is not verified.
    static bool isCompleteHexRecord(const QByteArray &data);
    // std::nullopt when the line is no record, its checksum is wrong or its type unknown.
    static std::optional<Record> parseHexRecord(const QByteArray &line);
    // The firmware's own version string inside an image ("Veltrana firmware 1.06" gives 1.06), empty if none.
    static QByteArray versionIn(const Bytes &image);

    void setPageSize(int bytes); // default 128
    // The answer to one line: 0x06 for a good record, "WRT_P" when it completes a flash page, 0x15 for a bad
    // one. The end-of-file record keeps the image and sets *endOfFile.
    QByteArray judge(const QByteArray &line, bool *endOfFile);
    const Bytes &image() const { return m_image; } // as flashed up to the last end-of-file record
    int restarts() const { return m_restarts; }    // end-of-file records taken so far

private:
    bool fill(const Record &record); // true when a page became full

    int m_pageSize = 128;
    int m_restarts = 0;
    Bytes m_image;
    Bytes m_flashing;              // the image being received
    QMap<quint32, int> m_pageFill; // page number -> bytes received in it
    quint32 m_addressBase = 0;     // from extended segment or linear address records
};
