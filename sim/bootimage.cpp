/*
 * Takes firmware lines as a bootloader would and builds an image from them. judge() parses a line
 * with parseHexRecord(), and data records go through fill() into m_flashing, placed by
 * m_addressBase, which earlier address records set. The end-of-file record copies the result to
 * m_image and clears the state for the next image. Lines must therefore arrive in file order.
 */
#include "sim/bootimage.h"

#include <algorithm>
#include <cctype>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Data sizes each record type must have; -1 for any.
int sizeOfType(int type)
{
    switch (type) {
    case 0:
        return -1;
    case 1:
        return 0;
    case 2:
    case 4:
        return 2;
    case 3:
    case 5:
        return 4;
    default:
        return -2; // no such type
    }
}

} // namespace

bool BootImage::isCompleteHexRecord(const QByteArray &data)
{
    if (data.size() < 11 || data.at(0) != ':')
        return false;
    // A line ending left on the data fails here, as it is no hex digit.
    for (int i = 1; i < data.size(); ++i) {
        if (hexValue(data.at(i)) < 0)
            return false;
    }
    const int count = hexValue(data.at(1)) * 16 + hexValue(data.at(2));
    // Eleven is the colon plus five digit pairs; a count of 16 gives 11 + 32 = 43 characters.
    return data.size() == 11 + 2 * count;
}

std::optional<BootImage::Record> BootImage::parseHexRecord(const QByteArray &line)
{
    if (!isCompleteHexRecord(line))
        return std::nullopt;
    const QByteArray bytes = QByteArray::fromHex(line.mid(1));
    quint8 sum = 0;
    for (const char c : bytes)
        sum = quint8(sum + quint8(c));
    // The checksum byte makes all bytes add up to 0 modulo 256, so it is summed along with the
    // rest.
    if (sum != 0)
        return std::nullopt;
    Record record;
    record.address = quint16((quint8(bytes.at(1)) << 8) | quint8(bytes.at(2)));
    record.type = quint8(bytes.at(3));
    record.data = bytes.mid(4, bytes.size() - 5);
    const int size = sizeOfType(record.type);
    if (size == -2 || (size >= 0 && record.data.size() != size))
        return std::nullopt;
    return record;
}

QByteArray BootImage::versionIn(const Bytes &image)
{
    QByteArray bytes;
    quint32 next = image.isEmpty() ? 0 : image.firstKey();
    for (auto it = image.constBegin(); it != image.constEnd(); ++it) {
        if (it.key() != next)
            bytes.append('\0'); // a gap ends any string
        bytes.append(char(it.value()));
        next = it.key() + 1;
    }
    const QByteArray marker("Veltrana firmware ");
    const int at = bytes.indexOf(marker);
    if (at < 0)
        return QByteArray();
    QByteArray version;
    for (int i = at + marker.size();
         i < bytes.size() && (std::isdigit(uchar(bytes.at(i))) || bytes.at(i) == '.'); ++i)
        version.append(bytes.at(i));
    return version;
}

void BootImage::setPageSize(int bytes)
{
    m_pageSize = std::max(1, bytes);
}

bool BootImage::fill(const Record &record)
{
    bool pageDone = false;
    for (int i = 0; i < record.data.size(); ++i) {
        // The offset wraps within 64 KiB: the byte after 0xffff lands at offset 0 of the same
        // base.
        const quint32 address = m_addressBase + quint32((record.address + i) & 0xffff);
        // Only addresses new to this image count, so a repeated record does not fill its page
        // twice. With 128-byte pages, address 0x0100 belongs to page 2.
        if (!m_flashing.contains(address) && ++m_pageFill[address / quint32(m_pageSize)] == m_pageSize)
            pageDone = true;
        m_flashing.insert(address, quint8(record.data.at(i)));
    }
    return pageDone;
}

QByteArray BootImage::judge(const QByteArray &line, bool *endOfFile)
{
    static const QByteArray ack(1, '\x06');
    const std::optional<Record> record = parseHexRecord(line);
    if (!record)
        return QByteArray(1, '\x15');
    const auto word = [&] { return quint32((quint8(record->data.at(0)) << 8) | quint8(record->data.at(1))); };
    switch (record->type) {
    case 0:
        return fill(*record) ? QByteArrayLiteral("WRT_P") : ack;
    case 1:
        m_image = m_flashing;
        m_flashing.clear();
        m_pageFill.clear();
        m_addressBase = 0;
        ++m_restarts;
        *endOfFile = true;
        return ack;
    case 2:
        // parseHexRecord() has made sure of the two data bytes read here; 0x1000 gives the base
        // 0x10000.
        m_addressBase = word() << 4;
        return ack;
    case 4:
        m_addressBase = word() << 16;
        return ack;
    default:
        return ack; // start addresses mean nothing to the flash
    }
}
