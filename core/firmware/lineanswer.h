#pragma once

#include <QByteArray>

// The bootloader's answer to one firmware line, judged on every byte collected since the line was written.
enum class LineAnswer
{
    Pending,      // nothing yet, or a beginning of "WRT_P" whose rest may still come
    Acknowledged, // holds 0x06 or "WRT_P"
    Refused       // can no longer become an acknowledgement (0x15, other bytes)
};

// USB adapters hand bytes over in packets, so "WRT_P" may arrive as "WR" + "T_P": an answer that ends in
// a beginning of "WRT_P" waits for more. Anything else without a token is a refusal.
LineAnswer judgeLineAnswer(const QByteArray &collected);
