// The log callback of a task run by the connection client: every line becomes one
// TaskLog message on the send queue.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/agent/client/send_queue.h"
#include "internal/core/context.h"
#include "internal/core/log_func.h"

namespace kelpo::client {

// TaskLog gives the log callback of task `task_id`. Each line becomes a TaskLog
// message, cut to `max_message` bytes with a marker, and waits for room in `queue`
// unless `conn` ends first (the line is then dropped). Lines delivered inside a
// core::LogBatch (all the lines of one read of a program's output) enter the queue
// together, under one lock, in their order. The callback may be called from any
// thread and keeps `queue` alive.
core::LogFunc TaskLog(std::shared_ptr<SendQueue> queue, core::Context conn, std::string task_id,
                      std::size_t max_message);

}  // namespace kelpo::client
