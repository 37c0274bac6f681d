// process.h: what the benchmarks that measure whole processes share: reading their
// resident and proportional set sizes, thread counts and thread names from /proc. They start those
// processes with kelpo::testing::ChildProcess.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpo::bench {

// SelfPath is the path of the running executable, or empty when /proc cannot tell.
inline std::string SelfPath() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

// StatusField reads a numeric field of /proc/PID/status ("VmRSS", "VmHWM" in kB,
// "Threads" as a count); pid 0 means this process.
inline std::optional<long> StatusField(pid_t pid, std::string_view key) {
  std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

// ProcessCPU is the CPU time this process and its reaped children have used, in seconds.
inline double ProcessCPU() {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
         seconds(children.ru_stime);
}

// CPU is the CPU time of another process: its own threads' and its reaped children's.
struct CPU {
  double self = 0;
  double children = 0;
  double total() const { return self + children; }
};

// ProcessCPU reads the CPU time of process pid from /proc/PID/stat.
inline std::optional<CPU> ProcessCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // utime, stime, cutime, cstime are fields 14 to 17 of the line, 12 to 15 here.
  if (f.size() < 16) return std::nullopt;
  auto secs = [&](int i) {
    return std::strtod(f[i].c_str(), nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  return CPU{secs(11) + secs(12), secs(13) + secs(14)};
}

// PssKB reads the proportional set size of a process from /proc/PID/smaps_rollup.
inline std::optional<long> PssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return std::nullopt;
}

// RSSByMapping sums the resident memory of a process by what is mapped, from
// /proc/PID/smaps: a file's path, or "[heap]", "[stack]", "[anon]" (anonymous, which
// includes thread stacks and arenas of other threads), largest first, in kB.
inline std::vector<std::pair<std::string, long>> RSSByMapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> sums;
  std::string line, current = "[anon]";
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      sums[current] += std::strtol(line.c_str() + 4, nullptr, 10);
      continue;
    }
    // A mapping's header: "start-end perms offset dev inode [path]".
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(fields >> range >> perms >> offset >> dev >> inode) ||
        range.find('-') == std::string::npos) {
      continue;
    }
    std::getline(fields >> std::ws, path);
    current = path.empty() ? "[anon]" : path;
  }
  std::vector<std::pair<std::string, long>> out(sums.begin(), sums.end());
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// ResetPeakRSS starts VmHWM of the process afresh from its current RSS.
inline bool ResetPeakRSS(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

inline std::string ReadFile(const std::string& path);

// ThreadNames gives the name (comm) of each thread of the process, sorted.
inline std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = ReadFile((task.path() / "comm").string());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// IsGRPCThread tells the threads that gRPC's library starts by the names it gives them
// (gRPC 1.51 of Debian 12).
inline bool IsGRPCThread(std::string_view name) {
  constexpr std::string_view kNames[] = {"default-executo", "event_engine", "grpc_global_tim",
                                         "resolver-execut", "timer_manager"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

inline double MiB(long kb) { return static_cast<double>(kb) / 1024.0; }

inline bool WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.flush();
  return static_cast<bool>(out);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kelpo::bench
