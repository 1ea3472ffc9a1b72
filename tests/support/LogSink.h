// The log collector's stand-in for tests that run a program writing through the logging library
// (the caster, dunmarr): a loopback listener on a port the kernel chooses that drains every
// connection and keeps the bytes, so the library connects at once and a test can wait for a
// line. Log records carry their text in the clear, so a line is found by plain search.
#ifndef CORVANE_TESTS_SUPPORT_LOGSINK_H
#define CORVANE_TESTS_SUPPORT_LOGSINK_H

#include "tests/logging/fake_collector.h"
#include "tests/support/LoopbackPeer.h"

#include <string>

namespace corvanetest {

class CLogSink {
public:
    CLogSink() = default;
    CLogSink(const CLogSink&) = delete;
    CLogSink& operator=(const CLogSink&) = delete;

    bool Ok() const { return m_collector.ok(); }
    int Port() const { return m_collector.port(); }
    // The mlog.conf that points a program's library at this sink.
    std::string Conf() const { return "server=127.0.0.1\nport=" + std::to_string(Port()) + "\n"; }
    // How often text was logged so far.
    size_t Count(const std::string& text) { return m_collector.count(text); }
    // True once text was logged n times (within ms).
    bool Logged(const std::string& text, size_t n = 1, int ms = 60000) {
        return WaitUntil([&] { return Count(text) >= n; }, ms);
    }
    size_t Bytes() { return m_collector.size(); }
    // Every record's text, one a line, for failure messages.
    std::string Text() {
        std::string out;
        for (const WireRecord& r : parse_records(m_collector.bytes()))
            out += r.text + "\n";
        return out;
    }

private:
    FakeCollector m_collector;
};

} // namespace corvanetest

#endif
