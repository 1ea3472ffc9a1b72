// The engine backend a test run asks for. The "iouring" twins of the engine, service and
// program tests (cmake/Corvane.cmake) set CORVANE_TEST_BACKEND; without it the caster makes its
// own choice (caster.ini's [ENGINE] BACKEND, auto by default).
#ifndef CORVANE_TESTS_SUPPORT_TESTBACKEND_H
#define CORVANE_TESTS_SUPPORT_TESTBACKEND_H

#include "caster/engine/IoPort.h"

#include <cstdlib>
#include <string>

namespace corvanetest {

// "epoll", "iouring", or empty.
inline std::string TestBackendName() {
    const char* name = std::getenv("CORVANE_TEST_BACKEND");
    return name ? name : "";
}

// Forces the asked-for backend on an in-process server (a CCasterServer).
template <class Server>
void ApplyTestBackend(Server& server) {
    const std::string name = TestBackendName();
    if (name.empty()) return;
    IoBackend backend;
    if (ParseIoBackend(name, &backend)) server.m_forcedBackend = backend;
}

} // namespace corvanetest

#endif
