#include "internal/agent/sdnotify/sdnotify.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <utility>

#include "internal/core/text.h"

namespace kelpo::sdnotify {
namespace {

using SdNotifyFn = decltype(&::sd_notify);

// sdNotify is libsystemd's sd_notify, loaded on first use and kept. Linked in,
// libsystemd and the six libraries it pulls in (gcrypt, gpg-error, lz4, lzma, zstd,
// cap) would cost about 1 MiB of resident memory and their loading at every start,
// also where no service manager listens; a process without $NOTIFY_SOCKET never
// loads it, since sd_notify would do nothing there.
core::Result<SdNotifyFn> sdNotify() {
  static const core::Result<SdNotifyFn> fn = []() -> core::Result<SdNotifyFn> {
    void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return core::Fail(core::Errorf("sdnotify: load libsystemd: {}", why ? why : "unknown"));
    }
    auto f = reinterpret_cast<SdNotifyFn>(::dlsym(handle, "sd_notify"));
    if (f == nullptr) return core::Fail(core::Error("sdnotify: libsystemd lacks sd_notify"));
    return f;
  }();
  return fn;
}

class systemdNotifier final : public Notifier {
 public:
  core::Status Notify(const std::string& assignments) const override {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return {};
    auto notify = sdNotify();
    if (!notify) return core::Fail(notify.error());
    int r = (*notify)(0, assignments.c_str());
    if (r < 0) return core::Fail(core::Errorf("sdnotify: {}", core::ErrnoText(-r)));
    return {};
  }
};

// A newline would start another assignment; the server address comes from the
// settings, and no setting may add one.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

}  // namespace

std::shared_ptr<const Notifier> Systemd() { return std::make_shared<systemdNotifier>(); }

std::string StatusLine(std::string_view connection, std::size_t tasks) {
  std::string count = tasks == 1 ? "1 task running" : fmt::format("{} tasks running", tasks);
  return oneLine(fmt::format("{}; {}", connection, count));
}

ServiceStatus::ServiceStatus(std::shared_ptr<const Notifier> notifier,
                             std::shared_ptr<core::Logger> logger)
    : notifier_(std::move(notifier)), logger_(logger ? std::move(logger) : core::DefaultLogger()) {}

void ServiceStatus::Ready() { send("READY=1"); }

void ServiceStatus::Stopping() {
  std::lock_guard turn(send_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  send("STOPPING=1\nSTATUS=stopping");
}

void ServiceStatus::Connecting(const std::string& server) {
  changed(fmt::format("connecting to {}", server));
}

void ServiceStatus::Connected(const std::string& server) {
  changed(fmt::format("connected to {}", server));
}

void ServiceStatus::Reconnecting(const std::string& server, core::Duration pause) {
  changed(fmt::format("reconnecting to {} in {}", server, core::FormatDuration(pause)));
}

void ServiceStatus::TaskStarted() { taskCountChanged(1); }

void ServiceStatus::TaskEnded() { taskCountChanged(-1); }

void ServiceStatus::changed(std::string connection) {
  {
    std::lock_guard lock(mu_);
    connection_ = std::move(connection);
    dirty_ = true;
  }
  publish();
}

void ServiceStatus::taskCountChanged(int delta) {
  {
    std::lock_guard lock(mu_);
    if (delta < 0 && tasks_ == 0) return;
    tasks_ = delta < 0 ? tasks_ - 1 : tasks_ + 1;
    // Before the first connection attempt there is nothing to say about it yet.
    if (!connection_.empty()) dirty_ = true;
  }
  publish();
}

void ServiceStatus::publish() {
  std::lock_guard turn(send_mu_);
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (!dirty_ || stopping_) return;
    dirty_ = false;
    line = StatusLine(connection_, tasks_);
  }
  send("STATUS=" + line);
}

void ServiceStatus::send(const std::string& assignments) {
  if (auto st = notifier_->Notify(assignments); !st) {
    logger_->Debug("service manager notification failed", {core::ErrAttr(st.error())});
  }
}

}  // namespace kelpo::sdnotify
