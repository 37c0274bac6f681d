// The agent version, fixed when the executable is built.
#pragma once

#include <string_view>

namespace kelpo::buildinfo {

// Printed by -version, logged at start, sent when a connection registers and named
// in the enrollment request's user agent. Defined in version.cpp, the one file that
// a version bump recompiles.
extern const std::string_view kAgentVersion;

// The processor architecture this executable was built for, spelled as the control
// plane spells it: reported in the node facts, checked against a self-update's goarch.
#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
#elif defined(__arm__)
inline constexpr std::string_view kBuildArch = "arm";
#elif defined(__i386__)
inline constexpr std::string_view kBuildArch = "386";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kBuildArch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr std::string_view kBuildArch = "ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kBuildArch = "s390x";
#else
#error "no name for this processor architecture"
#endif

}  // namespace kelpo::buildinfo
