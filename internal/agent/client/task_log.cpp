#include "internal/agent/client/task_log.h"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/client/message_limit.h"
#include "internal/agent/client/wire_text.h"
#include "internal/core/log_batch.h"

namespace kelpo::client {
namespace {

class taskLogSink final : public core::LogBatch::Sink {
 public:
  taskLogSink(std::shared_ptr<SendQueue> queue, core::Context conn, std::string task_id,
              std::size_t max_message)
      : queue_(std::move(queue)),
        conn_(std::move(conn)),
        task_id_(std::move(task_id)),
        max_message_(max_message) {}

  void Line(std::string_view line) { (void)queue_->Push(message(std::string(line)), conn_); }

  void Deliver(std::span<std::string> lines) override {
    std::vector<v1::ConnectRequest> msgs;
    msgs.reserve(lines.size());
    for (std::string& line : lines) msgs.push_back(message(std::move(line)));
    (void)queue_->PushAll(msgs, conn_);
  }

 private:
  v1::ConnectRequest message(std::string line) const {
    v1::ConnectRequest m;
    v1::TaskLog* l = m.mutable_task_log();
    l->set_task_id(task_id_);
    l->set_line(ToValidUTF8(std::move(line)));
    FitTaskLog(m, max_message_);
    return m;
  }

  const std::shared_ptr<SendQueue> queue_;
  const core::Context conn_;
  const std::string task_id_;
  const std::size_t max_message_;
};

}  // namespace

core::LogFunc TaskLog(std::shared_ptr<SendQueue> queue, core::Context conn, std::string task_id,
                      std::size_t max_message) {
  auto sink = std::make_shared<taskLogSink>(std::move(queue), std::move(conn), std::move(task_id),
                                            max_message);
  // Held as the batch's own pointer type too, so that a line costs no conversion of
  // a shared_ptr (two atomic operations).
  std::shared_ptr<core::LogBatch::Sink> held = sink;
  return [sink = std::move(sink), held = std::move(held)](std::string_view line) {
    if (!core::LogBatch::Hold(held, line)) sink->Line(line);
  };
}

}  // namespace kelpo::client
