#include "internal/agent/enroll/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/agent/enroll/crypto.h"
#include "internal/core/fs.h"
#include "internal/core/json_writer.h"

namespace kelpo::enroll {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer (GCC 12) walks the thread-local storage of every module a thread has
// used and crashes at exit on that of a library already unloaded (libcurl's
// dependencies): under the sanitizers the library stays loaded.
constexpr int kKeepLoaded = RTLD_NODELETE;
#else
constexpr int kKeepLoaded = 0;
#endif

// curlLibrary is libcurl, loaded for one exchange and unloaded after it. Linked in,
// libcurl and what it pulls in (GnuTLS, LDAP, Kerberos, SSH, RTMP) would stay mapped
// and hold about 4 MB of resident memory for the life of the agent, for a request
// made once at enrollment, if ever.
class curlLibrary {
 public:
  [[nodiscard]] static core::Result<std::unique_ptr<curlLibrary>> Load() {
    // The name the development package links against, so the same ABI as curl.h.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | kKeepLoaded);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return core::Fail(core::Errorf("enroll: request: load libcurl: {}", why ? why : "unknown"));
    }
    std::unique_ptr<curlLibrary> lib(new curlLibrary(handle));
    bool ok = lib->bind(lib->global_init, "curl_global_init") &&
              lib->bind(lib->global_cleanup, "curl_global_cleanup") &&
              lib->bind(lib->easy_init, "curl_easy_init") &&
              lib->bind(lib->easy_cleanup, "curl_easy_cleanup") &&
              lib->bind(lib->easy_setopt, "curl_easy_setopt") &&
              lib->bind(lib->easy_perform, "curl_easy_perform") &&
              lib->bind(lib->easy_getinfo, "curl_easy_getinfo") &&
              lib->bind(lib->easy_strerror, "curl_easy_strerror") &&
              lib->bind(lib->slist_append, "curl_slist_append") &&
              lib->bind(lib->slist_free_all, "curl_slist_free_all");
    if (!ok) return core::Fail(core::Error("enroll: request: libcurl lacks a needed function"));
    // Counted by libcurl: concurrent exchanges each hold one initialisation.
    if (lib->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return core::Fail(core::Error("enroll: request: cannot initialise libcurl"));
    }
    lib->initialised_ = true;
    return lib;
  }

  ~curlLibrary() {
    if (initialised_) global_cleanup();
    ::dlclose(handle_);
  }
  curlLibrary(const curlLibrary&) = delete;
  curlLibrary& operator=(const curlLibrary&) = delete;

  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

 private:
  explicit curlLibrary(void* handle) : handle_(handle) {}

  template <typename F>
  bool bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(::dlsym(handle_, name));
    return fn != nullptr;
  }

  void* handle_;
  bool initialised_ = false;
};

// Transfer is what the callbacks of one request share.
struct Transfer {
  const curlLibrary* curl = nullptr;
  CURL* handle = nullptr;
  std::string body;
  bool truncated = false;
  // The final (non-1xx) header block has been read: from here on a transport failure
  // only cuts the body short.
  bool headers_done = false;
  std::vector<std::shared_ptr<X509>> extra_roots;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  const size_t room = kMaxResponseBody - t->body.size();
  if (n <= room) {
    t->body.append(data, n);
    return n;
  }
  t->body.append(data, room);
  t->truncated = true;
  return 0;  // stops the transfer; the rest of the body is not wanted
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->headers_done = true;
  }
  return n;
}

// onSSLContext adds the operator's extra trust anchors to the store that libcurl has
// already filled from the system's trust store.
CURLcode onSSLContext(CURL*, void* ssl_ctx, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  for (const auto& cert : t->extra_roots) {
    // A certificate already in the store is not an error worth failing for.
    X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

std::string lowerFirst(std::string text) {
  // "Failed to connect" reads like the other causes; "SSL ..." keeps its acronym.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

core::Result<std::vector<std::shared_ptr<X509>>> loadExtraRoots(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) {
    return core::Fail(core::Wrap(text.error(), "enroll: read enroll CA file"));
  }
  auto certs = certificatesFromPEM(*text);
  if (certs.empty()) {
    return core::Fail(core::Errorf("enroll: no certificates in enroll CA file {}", path));
  }
  return certs;
}

}  // namespace

core::Result<EnrollResponse> internal::decodeResponse(const std::string& body) {
  EnrollResponse out;
  try {
    const nlohmann::json doc = nlohmann::json::parse(body);
    if (doc.is_null()) return out;
    if (!doc.is_object()) {
      return core::Fail(
          core::Errorf("expected a JSON object, got {}", std::string(doc.type_name())));
    }
    const std::pair<const char*, std::string*> fields[] = {
        {"node_id", &out.NodeID}, {"cert_pem", &out.CertPEM}, {"ca_pem", &out.CAPEM}};
    for (const auto& [key, dest] : fields) {
      auto it = doc.find(key);
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return core::Fail(
            core::Errorf("field {} must be a string, got {}", key, std::string(it->type_name())));
      }
      *dest = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
  return out;
}

core::Result<EnrollResponse> postEnroll(const HTTPClient* http_client, const std::string& url,
                                        std::string_view token, std::string_view csr_pem) {
  const HTTPClient defaults;
  const HTTPClient& client = http_client != nullptr ? *http_client : defaults;

  core::JsonWriter request;
  request.BeginObject().Field("pairing_token", token).Field("csr_pem", csr_pem).EndObject();
  const std::string payload = request.Take();

  Transfer t;
  if (!client.ExtraCAFile.empty()) {
    auto roots = loadExtraRoots(client.ExtraCAFile);
    if (!roots) return core::Fail(roots.error());
    t.extra_roots = std::move(*roots);
  }

  auto loaded = curlLibrary::Load();
  if (!loaded) return core::Fail(loaded.error());
  // Declared first, so that it is unloaded after the handle and the header list.
  const std::unique_ptr<curlLibrary> curl = std::move(*loaded);
  t.curl = curl.get();
  auto free_handle = [&curl](CURL* h) { curl->easy_cleanup(h); };
  std::unique_ptr<CURL, decltype(free_handle)> handle(curl->easy_init(), free_handle);
  if (!handle) return core::Fail(core::Error("enroll: request: cannot create a curl handle"));
  t.handle = handle.get();

  auto free_list = [&curl](curl_slist* l) { curl->slist_free_all(l); };
  std::unique_ptr<curl_slist, decltype(free_list)> headers(nullptr, free_list);
  for (const char* h : {"Content-Type: application/json", "Expect:"}) {
    curl_slist* next = curl->slist_append(headers.get(), h);
    if (next == nullptr) return core::Fail(core::Error("enroll: request: out of memory"));
    headers.release();
    headers.reset(next);
  }

  auto timeout = client.Timeout > core::Duration::zero() ? client.Timeout : kDefaultTimeout;
  const long timeout_ms = static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));

  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl->easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_USERAGENT, client.UserAgent.c_str());
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, payload.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &t);
  if (!t.extra_roots.empty()) {
    // A cached store would be shared with later transfers; each request builds its own.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    set(CURLOPT_SSL_CTX_DATA, &t);
  }
  if (rc != CURLE_OK) {
    return core::Fail(core::Errorf("enroll: request: {}", lowerFirst(curl->easy_strerror(rc))));
  }

  rc = curl->easy_perform(h);
  // Once the answer's headers are in, a failure while reading the body (including
  // the cut at kMaxResponseBody) is not reported: the bytes read so far are used.
  if (rc != CURLE_OK && !t.headers_done) {
    const std::string cause = errbuf[0] != '\0' ? errbuf : curl->easy_strerror(rc);
    return core::Fail(core::Errorf("enroll: request: {}", lowerFirst(cause)));
  }
  long status = 0;
  curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  if (status != 200) {
    return core::Fail(core::Errorf("enroll: server returned {}: {}", status, t.body));
  }
  auto decoded = internal::decodeResponse(t.body);
  if (!decoded) {
    return core::Fail(core::Wrap(decoded.error(), "enroll: decode response"));
  }
  if (decoded->CertPEM.empty() || decoded->CAPEM.empty()) {
    return core::Fail(core::Error("enroll: server response missing certificate material"));
  }
  return decoded;
}

}  // namespace kelpo::enroll
