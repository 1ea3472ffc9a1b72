// What differs between the three builds of the runtime (internal to the runtime).
#ifndef CORVANE_LOGGING_RUNTIME_NTRT_BUILD_H
#define CORVANE_LOGGING_RUNTIME_NTRT_BUILD_H

#include "ntrt.h"

namespace ntrt::build {

#if defined(NTRT_BUILD_LIB)
// In this build, nt_strerror takes its texts from strerror_r, and nt_poll refuses more than 64
// entries asking to read or 64 asking to write.
inline constexpr const char* kEventSource = "Corvane/Internal";
inline constexpr bool kFileMode = false;
inline constexpr bool kPercentMIsText = false;
// nt_init passes this to set_base, which appends a slash, giving the home base
// "/var/lib/corvane/".
inline constexpr const char* kDefaultHome = "/var/lib/corvane";
inline constexpr bool kSystemErrorTexts = false;
inline constexpr int kPollMax = 64;
#elif defined(NTRT_BUILD_LOGD)
inline constexpr const char* kEventSource = "Corvane/LOGD";
inline constexpr bool kFileMode = true;
inline constexpr bool kPercentMIsText = false;
inline constexpr const char* kDefaultHome = "/var/lib/corvane";
inline constexpr bool kSystemErrorTexts = false;
// Here nt_poll allows up to 4096 readers and 4096 writers.
inline constexpr int kPollMax = 4096;
#else
inline constexpr const char* kEventSource = "Fernquist/Internal";
inline constexpr bool kFileMode = true;
inline constexpr bool kPercentMIsText = true;
// An empty home leaves the home base empty, so nt_path keeps a rooted path such as "/x" unchanged.
inline constexpr const char* kDefaultHome = "";
// Selects the branch of nt_strerror that tries strerrordesc_np first and then the fixed table.
inline constexpr bool kSystemErrorTexts = true;
inline constexpr int kPollMax = 64;
#endif

} // namespace ntrt::build

#endif
