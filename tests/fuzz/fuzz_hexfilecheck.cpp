// The firmware file check against the simulated bootloader's own record parser: a file passes exactly when
// every non-blank line is a record the bootloader takes, the end-of-file record comes last and data came
// before it; a refused file names the first line the bootloader would refuse.
#include "firmware/hexfilecheck.h"
#include "fuzzcheck.h"
#include "sim/bootimage.h"

#include <QByteArray>
#include <QString>

namespace {

bool blank(const QByteArray &line)
{
    for (const char c : line) {
        if (c != ' ' && c != '\t' && c != '\v' && c != '\f')
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), int(size));
    const HexCheckResult result = checkHexContent(content);

    // Text mode drops every carriage return before the lines are split.
    const QList<QByteArray> lines = QByteArray(content).replace('\r', QByteArray()).split('\n');
    int badLine = 0;
    int records = 0;
    int dataRecords = 0;
    bool ended = false;
    for (int i = 0; i < lines.size() && badLine == 0; ++i) {
        if (blank(lines.at(i)))
            continue;
        const auto record = BootImage::parseHexRecord(lines.at(i));
        if (!record || ended) {
            badLine = i + 1;
            break;
        }
        ++records;
        dataRecords += record->type == 0;
        ended = record->type == 1;
    }
    const bool good = badLine == 0 && ended && dataRecords > 0;

    FUZZ_CHECK(result.ok == good);
    if (good) {
        FUZZ_CHECK(result.records == records);
    } else {
        FUZZ_CHECK(result.line == badLine);
        FUZZ_CHECK(!result.message.isEmpty());
        FUZZ_CHECK(result.message.contains(QStringLiteral("Zeile %1:").arg(badLine)) == (badLine > 0));
    }
    return 0;
}
