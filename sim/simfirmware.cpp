/*
 * Turns one received frame into reply bytes, working only on the state the caller passes in.
 * answer() strips the "/?!" prefix and hands the rest to answerWrite() when it starts with "SET",
 * otherwise to answerRead(). A word neither knows yields std::nullopt, while a known word with an
 * unacceptable value yields `refused`. Values are parsed and range-checked before they are stored,
 * so a refused write leaves the state as it was.
 */
#include "sim/simfirmware.h"

#include <QString>

namespace SimFirmware {

const QByteArray ack("ACK\r\n");
const QByteArray refused("VALUE_NOT_VALID");
const QByteArray lineEnd("\r\n");

namespace {

// setRadio() and the chain in answerRead() must cover the same words: one added only here would be
// refused on write and unanswered on read.
bool isRadioWord(const QByteArray &word)
{
    return word == "DEVADDR" || word == "WIFICHANNEL" || word == "WIFITXPOWER" || word == "WIFIGAIN";
}

bool hasRadio(const State &state)
{
    return state.variant != Variant::Basic;
}

// A radio setting within its range lands in `state`.
bool setRadio(State &state, const QByteArray &word, int number)
{
    // parseInteger() lets no sign through, so a lower bound is tested only where 0 is invalid.
    if (word == "DEVADDR" && number >= 1 && number <= 255)
        state.address = number;
    else if (word == "WIFICHANNEL" && number >= 1 && number <= 9)
        state.channel = number;
    else if (word == "WIFITXPOWER" && number <= 3)
        state.txPower = number;
    else if (word == "WIFIGAIN" && number <= 1)
        state.gain = number;
    else
        return false;
    return true;
}

// "/?!SET" + word + "!" + value.
std::optional<QByteArray> answerWrite(State &state, const QByteArray &body, int *newProtocol)
{
    // In "SET300IMP!200" the '!' is at 9, so the word is the 6 bytes from 3, "300IMP", and the
    // value is "200". A second '!' would stay in the value and fail its digit check.
    const int bang = body.indexOf('!');
    if (bang < 0)
        return std::nullopt;
    const QByteArray word = body.mid(3, bang - 3);
    const QByteArray value = body.mid(bang + 1);
    int number = 0;
    if (word == "METERPROTOCOL") {
        // A refusal leaves *newProtocol untouched, so the caller's -1 still means no change.
        if (!parseInteger(value, &number) || number > 2)
            return refused;
        *newProtocol = number;
        return ack;
    }
    if (word == "300IMP") {
        if (!parseInteger(value, &number) || !validImpulses(number))
            return refused;
        state.impulses = number;
        return ack;
    }
    if (word == "300CNT") {
        double reading = 0;
        if (!parseReading(value, &reading))
            return refused;
        state.meterReading = reading;
        return ack;
    }
    if (word == "170POW" || word == "VERSION")
        return refused; // known, but not writable
    if (!isRadioWord(word))
        return std::nullopt;
    // setRadio() comes last because it is the one step that changes the state. Without a radio a
    // write is refused, whereas a read gets no answer.
    if (!hasRadio(state) || !parseInteger(value, &number) || !setRadio(state, word, number))
        return refused;
    return ack;
}

// "/?!" + word + "!".
std::optional<QByteArray> answerRead(const State &state, const QByteArray &body)
{
    // "/?!" alone has no word to read.
    if (body.isEmpty() || body.indexOf('!') != body.size() - 1)
        return std::nullopt;
    const QByteArray word = body.chopped(1);
    if (isRadioWord(word) && !hasRadio(state))
        return std::nullopt; // no radio fitted: the basic firmware does not know these words
    QByteArray value;
    if (word == "METERPROTOCOL")
        value = QByteArray::number(state.protocol);
    else if (word == "300IMP")
        value = QByteArray::number(state.impulses);
    else if (word == "300CNT")
        value = QByteArray::number(state.meterReading, 'f', 4);
    else if (word == "170POW")
        value = QByteArray::number(state.flow, 'f', 2);
    else if (word == "DEVADDR")
        value = QByteArray::number(state.address);
    else if (word == "WIFICHANNEL")
        value = QByteArray::number(state.channel);
    else if (word == "WIFITXPOWER")
        value = QByteArray::number(state.txPower);
    else if (word == "WIFIGAIN")
        value = QByteArray::number(state.gain);
    else
        return std::nullopt;
    return ack + value + lineEnd;
}

} // namespace

QByteArray versionSuffix(Variant variant)
{
    switch (variant) {
    case Variant::Basic:
        return QByteArray();
    case Variant::WS:
        return QByteArrayLiteral("WS");
    case Variant::W:
        break;
    }
    return QByteArrayLiteral("W");
}

LineSetting lineSettingOf(int protocol)
{
    switch (protocol) {
    case 0:
        return LineSetting{300, 7, 'E'};
    case 1:
        return LineSetting{9600, 7, 'E'};
    case 2:
        return LineSetting{9600, 8, 'N'};
    default:
        return LineSetting{0, 8, 'N'};
    }
}

std::optional<QByteArray> answer(State &state, const QByteArray &frame, int *newProtocol)
{
    // This command has no closing '!', so it must be matched before answerRead(), which would
    // reject it.
    if (frame == "/?!VERSION")
        return ack + state.version + lineEnd;
    if (!frame.startsWith("/?!"))
        return std::nullopt;
    const QByteArray body = frame.mid(3);
    if (body.startsWith("SET"))
        return answerWrite(state, body, newProtocol);
    return answerRead(state, body);
}

QByteArray telegram(const State &state)
{
    // The widths count the point and decimals: a reading of 12.5 prints as 0000012.5000, a flow of
    // 1.5 as 0001.500. The largest reading parseReading() accepts fills its 12 places exactly.
    QByteArray t("/TNV5Veltrana\r\n\r\n");
    t += QString::asprintf("3.0.0(%012.4f*m3)\r\n", state.meterReading).toLatin1();
    t += QString::asprintf("1.7.0(%08.3f*m3/h)\r\n", state.flow).toLatin1();
    t += "!\r\n";
    return t;
}

bool parseInteger(const QByteArray &text, int *value)
{
    // Nine digits reach at most 999999999, which fits an int, so toInt() cannot overflow. Leading
    // zeros pass: "007" gives 7.
    if (text.isEmpty() || text.size() > 9)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    *value = text.toInt();
    return true;
}

bool parseReading(const QByteArray &text, double *value)
{
    const int point = text.indexOf('.');
    const QByteArray whole = point < 0 ? text : text.left(point);
    const QByteArray decimals = point < 0 ? QByteArray() : text.mid(point + 1);
    // Both ".5" and "12." are refused; a second point ends up in the decimals and fails the digit
    // check.
    if (whole.isEmpty() || whole.size() > 20 || (point >= 0 && (decimals.isEmpty() || decimals.size() > 4)))
        return false;
    for (char c : whole + decimals) {
        if (c < '0' || c > '9')
            return false;
    }
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || v > 9999999.9999)
        return false;
    *value = v;
    return true;
}

bool validImpulses(int value)
{
    return value == 10 || (value >= 100 && value <= 1000 && value % 100 == 0);
}

} // namespace SimFirmware
