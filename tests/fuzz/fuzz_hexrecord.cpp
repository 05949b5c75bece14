// The simulated bootloader's judgement whether the bytes received so far form one whole Intel HEX record
// (it ends a line early on that, instead of waiting for the idle gap).
#include "fuzzcheck.h"
#include "sim/bootimage.h"

#include <QByteArray>

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int hexPairValue(const QByteArray &data, int at)
{
    return QByteArray(data.constData() + at, 2).toInt(nullptr, 16);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const bool complete = BootImage::isCompleteHexRecord(bytes);

    // ':' + count + 4 address digits + type + count data pairs + checksum, nothing else.
    bool expected = bytes.size() >= 11 && bytes.at(0) == ':';
    for (int i = 1; expected && i < bytes.size(); ++i)
        expected = isHexDigit(bytes.at(i));
    if (expected)
        expected = bytes.size() == 11 + 2 * hexPairValue(bytes, 1);
    FUZZ_CHECK(complete == expected);

    // The bootloader checks after every read: no prefix of a record may already pass for a whole one, or
    // the line would be cut and its rest taken for the next line.
    if (complete) {
        for (int length = 0; length < bytes.size(); ++length)
            FUZZ_CHECK(!BootImage::isCompleteHexRecord(bytes.left(length)));
    }
    return 0;
}
