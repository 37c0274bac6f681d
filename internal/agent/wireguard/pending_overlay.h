// Stand-ins for the shared overlay pieces (constants, OverlayHost, the value
// pattern) until the provisioning side of this package lands; removed then.
#pragma once

#include <arpa/inet.h>

#include <regex>
#include <string>
#include <string_view>

namespace kelpo::wireguard {

inline constexpr const char* kInterface = "wg0";
inline constexpr const char* kConfigDir = "/etc/wireguard";
inline constexpr const char* kConfigFile = "wg0.conf";

inline bool OverlayValue(std::string_view s) {
  static const std::regex re("^[A-Za-z0-9+/=.:]+$");
  return std::regex_match(s.begin(), s.end(), re);
}

inline std::string OverlayHost(std::string_view text) {
  auto canon = [](const std::string& s, std::string& out) {
    unsigned char buf[16];
    char txt[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
      out = inet_ntop(AF_INET, buf, txt, sizeof txt);
      return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
      out = inet_ntop(AF_INET6, buf, txt, sizeof txt);
      return true;
    }
    return false;
  };
  if (text.empty()) return "";
  std::string out;
  size_t slash = text.find('/');
  // Without a slash the length is npos, which takes the whole text.
  if (canon(std::string(text.substr(0, slash)), out)) return out;
  if (slash != std::string_view::npos) return std::string(text.substr(0, slash));
  return std::string(text);
}

}  // namespace kelpo::wireguard
