// The ports a caster started with "--port 0" (and "--console-port 0") bound, as it publishes
// them in the file "ports" of its home: "ntrip=N" and "console=M", one a line. Tests read the
// port from there instead of choosing one that another process could take first.
#ifndef CORVANE_TESTS_SUPPORT_CASTERPORTS_H
#define CORVANE_TESTS_SUPPORT_CASTERPORTS_H

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvanetest {

// The port called name ("ntrip", "console") in the home's ports file; 0 while it is missing.
inline int ReportedPort(const std::string& home, const std::string& name = "ntrip") {
    std::ifstream in(home + "/ports");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + "=", 0) == 0) return std::atoi(line.c_str() + name.size() + 1);
    return 0;
}

} // namespace corvanetest

#endif
