// Reply judging on arbitrary bytes: findToken, the three completion tests on a whole buffer, and the same
// bytes taken in the way sendCommand accumulates them, one read after another.
//
// Input: [test] [start: 2 bytes] [token length] [token] [read count] [read sizes...] [reply bytes...]
#include "fuzzcheck.h"
#include "link/commandlink.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

const QByteArray ack("ACK\r\n");
const QByteArray version("ACK\r\n1.");
const QByteArray lineEnd("\r\n");
const QByteArray refusal("VALUE_NOT_VALID");

// Byte-wise reference for findToken.
int referenceFind(const QByteArray &buffer, const QByteArray &token, int start)
{
    if (start >= buffer.size())
        return -1;
    for (int i = std::max(start, 0); i + token.size() <= buffer.size(); ++i) {
        if (std::memcmp(buffer.constData() + i, token.constData(), size_t(token.size())) == 0)
            return i;
    }
    return -1;
}

void checkFind(const QByteArray &buffer, const QByteArray &token, int start)
{
    const int found = commandlink::findToken(buffer, token, start);
    FUZZ_CHECK(found == referenceFind(buffer, token, start));
    if (found >= 0) {
        FUZZ_CHECK(found >= std::max(start, 0));
        FUZZ_CHECK(found + token.size() <= buffer.size());
    }
}

// What a completion test must say of a whole buffer, derived from the reply formats alone.
void checkWhole(CompletionTest test, const QByteArray &buffer, const ExchangeResult &result)
{
    if (test == CompletionTest::Write) {
        const bool refused = referenceFind(buffer, refusal, 0) >= 0;
        const bool acked = referenceFind(buffer, ack, 0) >= 0;
        const WriteOutcome expected =
            refused ? WriteOutcome::Refused : (acked ? WriteOutcome::Accepted : WriteOutcome::None);
        FUZZ_CHECK(result.outcome == expected);
        FUZZ_CHECK(result.complete == (expected != WriteOutcome::None));
        FUZZ_CHECK(result.line.isEmpty());
        return;
    }
    FUZZ_CHECK(result.outcome == WriteOutcome::None);
    const QByteArray &head = test == CompletionTest::Identify ? version : ack;
    const int start = referenceFind(buffer, head, 0);
    const int end = start < 0 ? -1 : referenceFind(buffer, lineEnd, start + head.size());
    FUZZ_CHECK(result.complete == (end >= 0));
    if (!result.complete) {
        FUZZ_CHECK(result.line.isEmpty());
        return;
    }
    // The line is what lies between "ACK\r\n" and the next line end, cut at a zero byte.
    QByteArray raw = buffer.mid(start + ack.size(), end - start - ack.size());
    if (raw.indexOf('\0') >= 0)
        raw.truncate(raw.indexOf('\0'));
    FUZZ_CHECK(result.line == QString::fromUtf8(raw));
    FUZZ_CHECK(!result.line.contains(QLatin1String("\r\n")));
    FUZZ_CHECK(!result.line.contains(QChar(0)));
    if (test == CompletionTest::Identify)
        FUZZ_CHECK(result.line.startsWith(QLatin1String("1.")));
}

bool sameResult(const ExchangeResult &a, const ExchangeResult &b)
{
    return a.complete == b.complete && a.line == b.line && a.outcome == b.outcome;
}

// The reply arriving in reads of the given sizes (the rest in a last one), judged after each read as
// sendCommand does.
void checkIncremental(CompletionTest test, const QByteArray &buffer, const QList<int> &readSizes)
{
    QList<int> boundaries; // buffer length after each read
    int taken = 0;
    for (int size : readSizes) {
        taken = std::min<int>(buffer.size(), taken + size);
        boundaries.append(taken);
    }
    boundaries.append(buffer.size());

    QByteArray reply;
    ExchangeResult first;
    int previous = 0;
    for (int boundary : boundaries) {
        reply.append(buffer.mid(reply.size(), boundary - reply.size()));
        const ExchangeResult result = commandlink::testReply(test, reply);
        if (!first.complete) {
            if (result.complete) {
                first = result;
                // However the bytes were split, the exchange ends on the first byte that completes the reply:
                // no shorter prefix since the last read was complete, and the result is that prefix's.
                int byteWise = previous + 1;
                while (byteWise < boundary && !commandlink::testReply(test, reply.left(byteWise)).complete)
                    ++byteWise;
                const ExchangeResult earliest = commandlink::testReply(test, reply.left(byteWise));
                FUZZ_CHECK(earliest.complete);
                if (test == CompletionTest::Write)
                    FUZZ_CHECK(sameResult(first, earliest) || first.outcome == WriteOutcome::Refused);
                else
                    FUZZ_CHECK(sameResult(first, earliest));
            }
        } else {
            // Once complete, more bytes never undo it or change the line; a refusal arriving later than the
            // acknowledgement may still win on the whole buffer, which is the write test's documented rule.
            FUZZ_CHECK(result.complete);
            if (test == CompletionTest::Write)
                FUZZ_CHECK(first.outcome == WriteOutcome::Accepted ||
                           result.outcome == WriteOutcome::Refused);
            else
                FUZZ_CHECK(sameResult(result, first));
        }
        previous = boundary;
    }
    if (!first.complete)
        FUZZ_CHECK(!commandlink::testReply(test, buffer).complete);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    std::size_t at = 0;
    auto next = [&]() -> unsigned char { return at < size ? data[at++] : 0; };

    const auto test = static_cast<CompletionTest>(next() % 3);
    const int start = static_cast<int16_t>(next() | (next() << 8));
    const int tokenLength = next() % 8;
    QByteArray token;
    for (int i = 0; i < tokenLength; ++i)
        token.append(char(next()));
    QList<int> readSizes;
    const int reads = next() % 32;
    for (int i = 0; i < reads; ++i)
        readSizes.append(next());
    const QByteArray buffer =
        at < size ? QByteArray(reinterpret_cast<const char *>(data + at), int(size - at)) : QByteArray();

    for (const QByteArray &t : {ack, version, lineEnd, refusal, token}) {
        for (int s : {start, -1, 0, 1, int(buffer.size()) - 1, int(buffer.size()), int(buffer.size()) + 1})
            checkFind(buffer, t, s);
    }
    for (CompletionTest t : {CompletionTest::Identify, CompletionTest::Value, CompletionTest::Write})
        checkWhole(t, buffer, commandlink::testReply(t, buffer));
    checkIncremental(test, buffer, readSizes);
    return 0;
}
