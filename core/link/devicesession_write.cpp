#include "link/devicesession.h"

#include "link/commandlink.h"
#include "settings/writetable.h"

namespace {

constexpr int writeWriteTimeoutMs = 2000;
constexpr int writeFirstReplyTimeoutMs = 3000;
constexpr int writeAttempts = 3;

} // namespace

WriteStatus DeviceSession::writeSetting(const QString &key, const QString &value)
{
    const WriteCommand *command = findWriteCommand(key);
    if (!command)
        return WriteStatus::UnknownKey;

    // An old "ACK\r\n" waiting in the port would pass for this write's acceptance.
    const ExchangeResult result = runCommand(writeFrame(*command, value), writeAttempts, writeWriteTimeoutMs,
                                             writeFirstReplyTimeoutMs, CompletionTest::Write);
    if (!result.complete)
        return WriteStatus::NoReply;
    if (result.outcome == WriteOutcome::Refused)
        return WriteStatus::Refused;

    // The device now listens on the line setting of its new protocol.
    const int newLineSetting = lineSettingAfterWrite(key, value);
    if (newLineSetting >= 0)
        applyLineSetting(newLineSetting);
    return WriteStatus::Accepted;
}
