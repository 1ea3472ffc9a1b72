// The analyser on RTCM 3 streams that Debian's rtklib encodes from a recorded station: str2str
// re-encodes the observations as MSM messages (and ephemerides) from file to file. Files only,
// no network. str2str writes no station message (1005/1006) in such a conversion, whatever
// position it is given, so the analyser must report no position for these streams; station
// messages are checked on the recorded streams themselves and on built frames.
#include "caster/stream/StreamAnalyser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "stream_analyser_frames.h"

namespace fs = std::filesystem;
using frames::Bytes;

namespace {

Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Frames with a good CRC, found by stepping over each good frame and one byte otherwise, and
// their message numbers.
struct Walk {
    size_t nFrames = 0;
    std::map<int, size_t> mapTypes;
};

Walk WalkRtcm3(const Bytes& b) {
    Walk w;
    size_t i = 0;
    while (i + 6 <= b.size()) {
        size_t nLen = (b[i + 1] & 3u) << 8 | b[i + 2];
        if (b[i] == 0xD3 && i + nLen + 6 <= b.size() &&
            frames::Crc24qBitwise(&b[i], nLen + 3) ==
                (uint32_t{b[i + nLen + 3]} << 16 | uint32_t{b[i + nLen + 4]} << 8 | b[i + nLen + 5])) {
            ++w.nFrames;
            if (nLen >= 2) ++w.mapTypes[b[i + 3] << 4 | b[i + 4] >> 4];
            i += nLen + 6;
        } else {
            ++i;
        }
    }
    return w;
}

// Runs str2str from file to file. It keeps running after the end of its input, so it is
// stopped once its status line reports the end (or after a generous bound).
bool RunStr2str(const std::vector<std::string>& args, const fs::path& log) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
            dup2(fd, 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("str2str"));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("str2str", argv.data());
        _exit(127);
    }
    bool bEnded = false;
    for (int i = 0; i < 600 && !bEnded; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(log);
        std::string strLog((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bEnded = strLog.find(" end") != std::string::npos;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return bEnded;
    }
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    return bEnded;
}

TEST(StreamAnalyserRtklib, ReencodedStationStream) {
    if (system("command -v str2str >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "rtklib's str2str is not installed";
    char szDir[] = "/tmp/corvane_analyser_XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const fs::path dir = szDir;
    const std::string strIn = std::string(CORVANE_DATA_DIR) + "/str17_msm7_1006_500s.rtcm3";

    struct Case {
        const char* szMsg;
        std::vector<int> vecTypes; // message numbers the output must carry
    };
    for (const Case& c : {Case{"1005(5),1077(1),1087(1),1097(1),1127(1)", {1077, 1087, 1097, 1127}},
                          Case{"1006(10),1074(1),1084(1),1019,1020", {1074, 1084, 1019, 1020}}}) {
        SCOPED_TRACE(c.szMsg);
        const fs::path out = dir / "out.rtcm3";
        ASSERT_TRUE(RunStr2str({"-in", "file://" + strIn + "#rtcm3", "-out",
                                "file://" + out.string() + "#rtcm3", "-msg", c.szMsg},
                               dir / "str2str.log"));
        const Bytes stream = ReadFile(out);
        const Walk w = WalkRtcm3(stream);
        ASSERT_GT(w.nFrames, 1000u);
        for (int nType : c.vecTypes)
            EXPECT_GT(w.mapTypes.count(nType), 0u) << nType;
        ASSERT_EQ(w.mapTypes.count(1005) + w.mapTypes.count(1006), 0u)
            << "this str2str writes station messages now: check the position against them";
        for (size_t nBlock : {size_t{1024}, size_t{333}}) {
            StreamAnalyser an;
            for (size_t i = 0; i < stream.size(); i += nBlock)
                an.Feed(stream.data() + i, static_cast<int>(std::min(nBlock, stream.size() - i)));
            EXPECT_EQ(an.GetValidFrames(), w.nFrames);
            EXPECT_EQ(an.GetErrorFrames(), 0u);
            EXPECT_EQ(an.GetFormat(), StreamAnalyser::FORMAT_RTCM3);
            EXPECT_EQ(an.GetPositionFormat(), 0) << "no station message, no position";
            EXPECT_EQ(an.GetLatitude(), 0.0);
            EXPECT_EQ(an.GetLongitude(), 0.0);
            EXPECT_EQ(an.GetHeight(), 0.0);
        }
    }
    fs::remove_all(dir);
}

} // namespace
