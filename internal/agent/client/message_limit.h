// What keeps every message the agent sends within the server's message limit: a
// server refuses a larger one by ending the whole stream, so one oversized document
// or result would cost the connection again on every attempt.
#pragma once

#include <cstddef>
#include <string>

#include "kelpo/v1/agent.pb.h"

namespace kelpo::client {

// MessageBytes is the size of the message as it goes on the wire (its serialised
// size; gRPC's frame header is not counted against the limit).
size_t MessageBytes(const v1::ConnectRequest& msg);

// FitTaskResult replaces a TaskResult larger than `limit` by a failed one with the
// error "result of N bytes exceeds the message limit of M bytes" and gives true; a
// result that fits is left as it is.
bool FitTaskResult(v1::ConnectRequest& msg, size_t limit);

// FitTaskLog cuts the line of a TaskLog larger than `limit`, at a character boundary,
// and ends it with a marker that gives the line's full size.
void FitTaskLog(v1::ConnectRequest& msg, size_t limit);

}  // namespace kelpo::client
