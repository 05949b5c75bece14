// The OBIS telegram reader on arbitrary bytes: however the stream is cut into reads it finds the same
// telegrams, every value it reports has a code, and nothing it holds grows without bound.
//
// Input: [cut] [bytes...]; cut decides the read sizes (1 + cut % 64 bytes each).
#include "fuzzcheck.h"
#include "telegram/obistelegram.h"

#include <QByteArray>
#include <QList>

namespace {

QList<ObisTelegram> readAll(const QByteArray &stream, int readSize)
{
    ObisReader reader;
    QList<ObisTelegram> telegrams;
    for (int at = 0; at < stream.size(); at += readSize) {
        reader.feed(stream.mid(at, readSize));
        while (auto telegram = reader.next())
            telegrams << *telegram;
    }
    return telegrams;
}

bool same(const QList<ObisTelegram> &a, const QList<ObisTelegram> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].identification != b[i].identification || a[i].values != b[i].values)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int readSize = 1 + data[0] % 64;
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), int(size - 1));

    const QList<ObisTelegram> whole = readAll(stream, qMax(1, int(stream.size())));
    FUZZ_CHECK(same(whole, readAll(stream, readSize)));
    for (const ObisTelegram &telegram : whole) {
        FUZZ_CHECK(!telegram.identification.contains(QLatin1Char('\n')));
        FUZZ_CHECK(telegram.identification.size() < ObisReader::maxLineBytes);
        FUZZ_CHECK(telegram.values.size() <= ObisReader::maxDataLines * ObisReader::maxLineBytes / 3);
        for (const ObisValue &value : telegram.values) {
            FUZZ_CHECK(!value.code.isEmpty());
            FUZZ_CHECK(!value.value.contains(QLatin1Char(')')));
        }
    }
    return 0;
}
