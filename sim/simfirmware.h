#pragma once

#include "sim/linesetting.h"

#include <QByteArray>

#include <optional>

// The Veltrana's firmware as a model: its state, the answers to the command protocol and the OBIS telegram.
// No threads, no descriptors, no time: SimDevice carries it over a pty.
namespace SimFirmware {

enum class Variant
{
    Basic,
    W,
    WS
};

struct State
{
    Variant variant = Variant::W;
    QByteArray version = "1.05W"; // the version line sent after "ACK\r\n"
    int protocol = 1;          // 0..2 = line setting it listens on (0 = 300 7E1, 1 = 9600 7E1, 2 = 9600 8N1)
    int impulses = 100;        // 10, 100, 200 ... 1000
    double meterReading = 0.0; // m3, sent with four decimals
    double flow = 0.0;         // m3/h
    int address = 1;           // 1..255
    int channel = 1;           // 1..9
    int txPower = 0;           // 0..3
    int gain = 0;              // 0..1
};

// What a variant's version ends in: nothing (basic), "W" or "WS", as in "1.05WS".
QByteArray versionSuffix(Variant variant);

// What the firmware's replies are made of.
extern const QByteArray ack;     // a command taken; a read's value line follows it
extern const QByteArray refused; // a write out of range or not writable
extern const QByteArray lineEnd;

// The line setting of a meter protocol; baud 0 for no such protocol (the device listens on nothing).
LineSetting lineSettingOf(int protocol);

// The reply to one frame, std::nullopt for a frame the firmware does not understand. Accepted writes change
// `state`; an accepted protocol change only lands in *newProtocol, since it takes effect after the
// acknowledgement has gone out.
std::optional<QByteArray> answer(State &state, const QByteArray &frame, int *newProtocol);

// The OBIS data telegram of protocol 2 for a state.
QByteArray telegram(const State &state);

// Value parsers of the write commands.
bool parseInteger(const QByteArray &text, int *value);    // digits only, no sign, no blanks, at most nine
bool parseReading(const QByteArray &text, double *value); // digits, optionally '.' and 1..4 decimals
bool validImpulses(int value);                            // 10, or 100..1000 in steps of 100

} // namespace SimFirmware
