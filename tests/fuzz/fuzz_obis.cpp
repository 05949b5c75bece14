// The OBIS telegram reader on arbitrary bytes: however the stream is cut into reads it finds the same
// telegrams (fed at once, the newest of them up to its bound) and check failures, every value it reports has
// a code, and nothing it holds grows without bound. Whatever came before, a framed telegram with the right
// block check after it is found, and with a wrong one it is dropped and counted.
//
// Input: [cut] [bytes...]; cut decides the read sizes (1 + cut % 64 bytes each).
#include "fuzzcheck.h"
#include "telegram/obistelegram.h"

#include <QByteArray>
#include <QList>

namespace {

QList<ObisTelegram> readAll(const QByteArray &stream, int readSize, long long *checkFailures = nullptr)
{
    ObisReader reader;
    QList<ObisTelegram> telegrams;
    for (int at = 0; at < stream.size(); at += readSize) {
        reader.feed(stream.mid(at, readSize));
        while (auto telegram = reader.next())
            telegrams << *telegram;
    }
    if (checkFailures)
        *checkFailures = reader.checkFailures();
    return telegrams;
}

// A telegram in STX and ETX, its block check right or off by `flip`.
QByteArray framed(char flip)
{
    const QByteArray body("3.0.0(0004711.2500*m3)\r\n!\r\n\x03");
    char check = 0;
    for (char c : body)
        check ^= c;
    // Line ends first: a stream that stopped inside a line or before a check character is closed off.
    return QByteArray("\r\n\r\n/FUZ5Check\r\n\x02") + body + char(check ^ flip);
}

bool isFramed(const ObisTelegram &telegram)
{
    return telegram.identification == QLatin1String("FUZ5Check") && telegram.values.size() == 1 &&
           telegram.values.first().value == QLatin1String("0004711.2500");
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

    long long failures = 0;
    long long failuresCut = 0;
    const QList<ObisTelegram> whole = readAll(stream, qMax(1, int(stream.size())), &failures);
    // Fed at once, the reader keeps only the newest telegrams nobody took.
    const QList<ObisTelegram> cut = readAll(stream, readSize, &failuresCut);
    FUZZ_CHECK(whole.size() == qMin(int(cut.size()), ObisReader::maxQueued));
    FUZZ_CHECK(same(whole, cut.mid(cut.size() - whole.size())));
    FUZZ_CHECK(failures == failuresCut);

    long long failuresBefore = 0;
    const QList<ObisTelegram> right = readAll(stream + framed(0), readSize, &failuresBefore);
    FUZZ_CHECK(!right.isEmpty() && isFramed(right.last()));
    long long failuresAfter = 0;
    const QList<ObisTelegram> wrong =
        readAll(stream + framed(char(1 + data[0] % 255)), readSize, &failuresAfter);
    FUZZ_CHECK(wrong.isEmpty() || !isFramed(wrong.last()));
    FUZZ_CHECK(failuresAfter == failuresBefore + 1);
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
