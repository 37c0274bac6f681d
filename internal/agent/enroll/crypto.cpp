#include "internal/agent/enroll/crypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace kelpo::enroll {
namespace {

using BioPtr = std::unique_ptr<BIO, SSLDeleter<BIO_free_all>>;

bool isBase64Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// decodeBase64 reads standard base64 with padding, ignoring white space.
bool decodeBase64(std::string_view in, std::string& out) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  int chars = 0;
  int padding = 0;
  for (char c : in) {
    if (isBase64Space(c)) continue;
    if (c == '=') {
      ++padding;
      ++chars;
      continue;
    }
    if (padding > 0) return false;  // data after padding
    const int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    ++chars;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (chars % 4 != 0 || padding > 2) return false;
  // Leftover bits must be the zero fill of the last group.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

// lineEnd gives the index just past the line starting at pos (past its "\n").
size_t lineEnd(std::string_view text, size_t pos) {
  size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

core::Error sslError(std::string_view what) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  return core::Errorf("{}: {}", what, reason != nullptr ? reason : "unknown error");
}

std::vector<PemBlock> decodePEM(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    // A block starts at the beginning of a line.
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    if (begin != 0 && text[begin - 1] != '\n') {
      pos = begin + kBegin.size();
      continue;
    }
    const size_t body_start = lineEnd(text, begin);
    std::string_view first = trimLine(text.substr(begin, body_start - begin));
    pos = body_start;
    if (first.size() < kBegin.size() + kDashes.size() || !first.ends_with(kDashes)) continue;
    std::string type(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));

    const std::string end_line = "-----END " + type + "-----";
    size_t end = body_start;
    bool found = false;
    while (end < text.size()) {
      const size_t next = lineEnd(text, end);
      if (trimLine(text.substr(end, next - end)) == end_line) {
        found = true;
        break;
      }
      end = next;
    }
    if (!found) continue;

    PemBlock block;
    block.Type = std::move(type);
    std::string_view body = text.substr(body_start, end - body_start);
    // Headers are "Key: value" lines before a blank line.
    std::string_view first_body_line = body.substr(0, lineEnd(body, 0));
    if (first_body_line.find(':') != std::string_view::npos) {
      block.HasHeaders = true;
      size_t p = 0;
      while (p < body.size()) {
        const size_t next = lineEnd(body, p);
        if (trimLine(body.substr(p, next - p)).empty()) {
          p = next;
          break;
        }
        p = next;
      }
      body = body.substr(std::min(p, body.size()));
    }
    if (!decodeBase64(body, block.Bytes)) continue;
    blocks.push_back(std::move(block));
    pos = lineEnd(text, end);
  }
  return blocks;
}

core::Result<std::shared_ptr<X509>> parseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return core::Fail(sslError("parse certificate"));
  std::shared_ptr<X509> owned(cert, X509_free);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return core::Fail(core::Error("parse certificate: trailing data"));
  }
  return owned;
}

std::vector<std::shared_ptr<X509>> certificatesFromPEM(std::string_view text) {
  std::vector<std::shared_ptr<X509>> certs;
  for (const auto& block : decodePEM(text)) {
    if (block.Type != "CERTIFICATE" || block.HasHeaders) continue;
    if (auto cert = parseCertificate(block.Bytes)) certs.push_back(std::move(*cert));
  }
  return certs;
}

core::Result<std::string> encodeCertificatePEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return core::Fail(sslError("encode certificate"));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace kelpo::enroll
