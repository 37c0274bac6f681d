/*
 * Finds PEM blocks in text and converts X.509 certificates between PEM and DER. Scanning goes line
 * by line: decodePEM locates a block, decodeBody turns its body into bytes, and
 * certificatesFromPEM passes the suitable blocks on to parseCertificate. The scanners skip what
 * they cannot use, while the functions for a single certificate return an error. No state is kept
 * between calls.
 */
#include "internal/agent/enroll/crypto.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <utility>

#include "internal/crypto/encoding.h"
#include "internal/crypto/openssl.h"

namespace kelpo::enroll {
namespace {

// decodeBody reads the base64 of a block's body, whose lines may end in any white
// space.
bool decodeBody(std::string_view body, std::string& out) {
  std::string text;
  // With the full size reserved, push_back never reallocates, so the cleanse below reaches the
  // only buffer this text has occupied.
  text.reserve(body.size());
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') text.push_back(c);
  }
  auto bytes = crypto::Base64Decode(text);
  // The body may be that of a private key.
  OPENSSL_cleanse(text.data(), text.size());
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

// lineEnd gives the index just past the line starting at pos (past its "\n").
size_t lineEnd(std::string_view text, size_t pos) {
  size_t nl = text.find('\n', pos);
  // A last line without "\n" ends at the end of the text, so loops that step by this value always
  // finish.
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

// Only the end of the line is trimmed, so an indented END line does not match.
std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

std::vector<PemBlock> decodePEM(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    // A block starts at the beginning of a line.
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    // After a marker in mid-line the scan resumes just behind it.
    if (begin != 0 && text[begin - 1] != '\n') {
      pos = begin + kBegin.size();
      continue;
    }
    const size_t body_start = lineEnd(text, begin);
    std::string_view first = trimLine(text.substr(begin, body_start - begin));
    // Set before the checks below, so each later `continue` resumes right after this BEGIN line
    // and can still find a good block further on.
    pos = body_start;
    // The length check keeps the two markers from overlapping and the subtraction below from
    // wrapping. "-----BEGIN A-----" has 17 characters, and 17 - 11 - 5 leaves 1 for the type "A".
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
    // Base64 contains no colon, so one in the first line means headers; everything through the
    // first blank line is then dropped.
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
    if (!decodeBody(body, block.Bytes)) continue;
    blocks.push_back(std::move(block));
    pos = lineEnd(text, end);
  }
  return blocks;
}

core::Result<std::shared_ptr<X509>> parseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::shared_ptr<X509> owned =
      crypto::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!owned) return core::Fail(crypto::OpenSSLError("parse certificate"));
  // d2i_X509 moves `p` past what it parsed, so any other position than the end means extra bytes.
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
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return core::Fail(crypto::OpenSSLError("encode certificate"));
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, which is freed on return, so it is copied out.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace kelpo::enroll
