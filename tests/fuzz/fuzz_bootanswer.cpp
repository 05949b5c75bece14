// The bootloader answers judged over reads: where a stream is cut into reads must not decide whether the
// announcement is seen, and an answer kept waiting must be one that its token's rest still acknowledges.
#include "firmware/lineanswer.h"
#include "firmware/tokenwatch.h"
#include "fuzzcheck.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    // Every cut into two reads is tried: keep the inputs short.
    const QByteArray stream(reinterpret_cast<const char *>(data), int(size < 256 ? size : 256));
    const QByteArray boot("TN_BOOT");
    const QByteArray page("WRT_P");

    const bool whole = stream.contains(boot);
    for (int cut = 0; cut <= stream.size(); ++cut) {
        TokenWatch watch(boot);
        const bool first = watch.feed(stream.left(cut));
        FUZZ_CHECK(first == stream.left(cut).contains(boot));
        FUZZ_CHECK(watch.feed(stream.mid(cut)) == whole);
    }

    bool acknowledged = false;
    for (int length = 0; length <= stream.size(); ++length) {
        const QByteArray answer = stream.left(length);
        const LineAnswer verdict = judgeLineAnswer(answer);
        // More bytes never take an acknowledgement back.
        FUZZ_CHECK(!acknowledged || verdict == LineAnswer::Acknowledged);
        acknowledged = verdict == LineAnswer::Acknowledged;
        if (verdict == LineAnswer::Pending) {
            bool completes = answer.isEmpty();
            for (int k = 1; k < page.size() && !completes; ++k)
                completes = answer.endsWith(page.left(k)) &&
                            judgeLineAnswer(answer + page.mid(k)) == LineAnswer::Acknowledged;
            FUZZ_CHECK(completes);
        }
        if (verdict != LineAnswer::Acknowledged)
            FUZZ_CHECK(!answer.contains('\x06') && !answer.contains(page));
    }
    return 0;
}
