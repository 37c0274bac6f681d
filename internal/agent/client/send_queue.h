// SendQueue is the one road from the agent's producers (registration, heartbeats,
// task logs and results, state reports) to the stream of the current connection.
// It belongs to the client, not to a connection, so what is queued while the agent
// is disconnected goes out first on the next connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/core/context.h"
#include "kelpo/v1/agent.pb.h"

namespace kelpo::client {

inline constexpr std::size_t kSendQueueCapacity = 64;

// SendQueue is a bounded first-in first-out queue of ConnectRequest messages, safe
// for any number of producers and one consumer (the connection's sender). Producers
// choose a discipline: Push waits for room unless its context ends; TryPush never
// waits. Messages are moved in and out, never copied. Each message may carry a tag,
// a number its producer hands to the consumer with it (a result's outbox entry), 0
// when it carries none.
class SendQueue {
 public:
  explicit SendQueue(std::size_t capacity = kSendQueueCapacity);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Appends msg, waiting for room. Returns false, leaving the queue unchanged, when
  // ctx ends before there is room. A producer that had to wait resumes once a quarter
  // of the capacity is free (or one slot, for a queue of fewer than four).
  bool Push(v1::ConnectRequest msg, const core::Context& ctx, uint64_t tag = 0);
  // Appends msg if there is room at once; false when the queue is full.
  bool TryPush(v1::ConnectRequest msg, uint64_t tag = 0);

  // Removes the oldest message, waiting for one. Returns nothing, and removes
  // nothing, once ctx has ended: what is still queued stays for the next consumer.
  std::optional<v1::ConnectRequest> Pop(const core::Context& ctx, uint64_t* tag = nullptr);
  // Removes the oldest message if there is one, without waiting.
  std::optional<v1::ConnectRequest> TryPop(uint64_t* tag = nullptr);
  // True when at least one message is queued. With a single consumer, a true answer
  // means its next Pop returns at once. Pop and TryPop give the message's tag through
  // `tag` when it is not null.
  bool HasMore() const;

  std::size_t Size() const;
  std::size_t Capacity() const { return capacity_; }

 private:
  struct item {
    v1::ConnectRequest msg;
    uint64_t tag = 0;
  };
  // Takes the oldest message; mu_ held, the queue not empty.
  v1::ConnectRequest popLocked(uint64_t* tag);

  const std::size_t capacity_;
  // Free slots at which producers waiting for room are woken.
  const std::size_t wake_slack_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<item> items_;
};

}  // namespace kelpo::client
