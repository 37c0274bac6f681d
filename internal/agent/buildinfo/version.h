// The build facts: the agent version and the architecture it was built for.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string_view>

namespace kelpo::buildinfo {

// Printed by -version, logged at start, sent when a connection registers and named
// in the enrollment request's user agent. Defined in version.cpp, the one file that
// a version bump recompiles.
extern const std::string_view kAgentVersion;

// The processor architecture this executable was built for, spelled as the control
// plane spells it (reported in the node facts, checked against a self-update's
// goarch), and its ELF machine (which a self-update's new executable must share).
#if defined(__x86_64__)
inline constexpr std::string_view kBuildArch = "amd64";
inline constexpr uint16_t kBuildElfMachine = EM_X86_64;
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildArch = "arm64";
inline constexpr uint16_t kBuildElfMachine = EM_AARCH64;
#elif defined(__arm__)
inline constexpr std::string_view kBuildArch = "arm";
inline constexpr uint16_t kBuildElfMachine = EM_ARM;
#elif defined(__i386__)
inline constexpr std::string_view kBuildArch = "386";
inline constexpr uint16_t kBuildElfMachine = EM_386;
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kBuildArch = "riscv64";
inline constexpr uint16_t kBuildElfMachine = EM_RISCV;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr std::string_view kBuildArch = "ppc64le";
inline constexpr uint16_t kBuildElfMachine = EM_PPC64;
#elif defined(__s390x__)
inline constexpr std::string_view kBuildArch = "s390x";
inline constexpr uint16_t kBuildElfMachine = EM_S390;
#else
#error "no name for this processor architecture"
#endif

}  // namespace kelpo::buildinfo
