#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

// One environment variable set for a scope; the value it had before (or its absence) comes back at the end,
// so that a test run inside a wrapper that sets it keeps the wrapper's value for the tests after it.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const QByteArray &value)
        : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_before(qgetenv(name))
    {
        qputenv(name, value);
        changed();
    }
    ~ScopedEnv()
    {
        if (m_wasSet)
            qputenv(m_name, m_before);
        else
            qunsetenv(m_name);
        changed();
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    // The C library reads TZ once and keeps it until told.
    void changed() const
    {
        if (qstrcmp(m_name, "TZ") == 0)
            ::tzset();
    }

    const char *m_name;
    bool m_wasSet;
    QByteArray m_before;
};
