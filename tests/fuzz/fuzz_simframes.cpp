// The simulated firmware's frame interpretation on arbitrary frames: replies keep their formats, the
// state stays within the device's ranges, refused or unknown frames change nothing, and an accepted write
// reads back as written.
//
// Input: [variant] then frames separated by '\n' (the tool never sends one inside a frame).
#include "fuzzcheck.h"
#include "sim/simfirmware.h"

#include <QByteArray>
#include <QList>

#include <cmath>

namespace {

const QByteArray ack("ACK\r\n");
const QByteArray refused("VALUE_NOT_VALID");

bool validImpulses(int v)
{
    return v == 10 || (v >= 100 && v <= 1000 && v % 100 == 0);
}

void checkRanges(const SimFirmware::State &s)
{
    FUZZ_CHECK(s.protocol >= 0 && s.protocol <= 2);
    FUZZ_CHECK(validImpulses(s.impulses));
    FUZZ_CHECK(s.meterReading >= 0.0 && s.meterReading <= 9999999.9999);
    FUZZ_CHECK(s.address >= 1 && s.address <= 255);
    FUZZ_CHECK(s.channel >= 1 && s.channel <= 9);
    FUZZ_CHECK(s.txPower >= 0 && s.txPower <= 3);
    FUZZ_CHECK(s.gain >= 0 && s.gain <= 1);
}

bool sameState(const SimFirmware::State &a, const SimFirmware::State &b)
{
    return a.variant == b.variant && a.version == b.version && a.protocol == b.protocol &&
           a.impulses == b.impulses && a.meterReading == b.meterReading && a.flow == b.flow &&
           a.address == b.address && a.channel == b.channel && a.txPower == b.txPower && a.gain == b.gain;
}

// Returns the protocol an accepted change asks for, -1 if none.
int checkFrame(SimFirmware::State &state, const QByteArray &frame)
{
    const SimFirmware::State before = state;
    int newProtocol = -1;
    const std::optional<QByteArray> reply = SimFirmware::answer(state, frame, &newProtocol);

    FUZZ_CHECK(state.variant == before.variant && state.version == before.version);
    FUZZ_CHECK(state.protocol == before.protocol); // switches only after the reply has gone out
    FUZZ_CHECK(state.flow == before.flow);
    checkRanges(state);
    FUZZ_CHECK(newProtocol >= -1 && newProtocol <= 2);
    if (newProtocol >= 0)
        FUZZ_CHECK(reply && *reply == ack);
    if (!reply || *reply != ack)
        FUZZ_CHECK(sameState(state, before));
    if (!reply)
        return newProtocol;

    // "ACK\r\n", "VALUE_NOT_VALID", or "ACK\r\n" + one value line.
    if (*reply == ack || *reply == refused)
        return newProtocol;
    FUZZ_CHECK(reply->startsWith(ack) && reply->endsWith("\r\n"));
    const QByteArray value = reply->mid(ack.size(), reply->size() - ack.size() - 2);
    FUZZ_CHECK(!value.contains("\r\n"));
    FUZZ_CHECK(sameState(state, before));
    return newProtocol;
}

// A write that is accepted reads back as the value written.
void checkRoundTrip(const SimFirmware::State &state, const QByteArray &frame)
{
    if (!frame.startsWith("/?!SET"))
        return;
    const int bang = frame.indexOf('!', 6);
    if (bang < 0)
        return;
    const QByteArray word = frame.mid(6, bang - 6);
    const QByteArray written = frame.mid(bang + 1);
    int newProtocol = -1;
    SimFirmware::State copy = state;
    if (SimFirmware::answer(copy, frame, &newProtocol) != ack)
        return;
    if (newProtocol >= 0)
        copy.protocol = newProtocol;
    const std::optional<QByteArray> read = SimFirmware::answer(copy, "/?!" + word + "!", &newProtocol);
    FUZZ_CHECK(read && read->startsWith(ack) && read->endsWith("\r\n"));
    const QByteArray value = read->mid(ack.size(), read->size() - ack.size() - 2);
    bool okRead = false;
    bool okWritten = false;
    const double readBack = value.toDouble(&okRead);
    const double wanted = written.toDouble(&okWritten);
    FUZZ_CHECK(okRead && okWritten);
    FUZZ_CHECK(std::fabs(readBack - wanted) < 0.00005);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    if (size == 0)
        return 0;
    SimFirmware::State state;
    state.variant = static_cast<SimFirmware::Variant>(data[0] % 3);
    state.version = state.variant == SimFirmware::Variant::Basic ? "1.05" : "1.05W";
    const QByteArray frames(reinterpret_cast<const char *>(data + 1), int(size - 1));
    for (const QByteArray &frame : frames.split('\n')) {
        checkRoundTrip(state, frame);
        const int newProtocol = checkFrame(state, frame);
        if (newProtocol >= 0)
            state.protocol = newProtocol; // as the device does once its acknowledgement is out
    }
    return 0;
}
