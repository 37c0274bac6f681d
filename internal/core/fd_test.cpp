// Fd: ownership of a descriptor through moves, releases and resets.
#include "internal/core/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace kelpo::core {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end's closing is seen as end-of-file on the read end, which
// cannot be mistaken for a reused descriptor number.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() { ::close(fds[0]); }
  bool WriterClosed() const {
    char c;
    return ::read(fds[0], &c, 1) == 0;
  }
  int fds[2];
};

TEST(Fd, ClosesOnDestructionAndReset) {
  Pipe p;
  { Fd fd(p.fds[1]); }
  EXPECT_TRUE(p.WriterClosed());

  Pipe q, r;
  Fd fd(q.fds[1]);
  fd.Reset(r.fds[1]);
  EXPECT_TRUE(q.WriterClosed());
  EXPECT_FALSE(r.WriterClosed());
  fd.Reset(r.fds[1]);  // the same descriptor: kept open
  EXPECT_FALSE(r.WriterClosed());
  EXPECT_EQ(fd.Get(), r.fds[1]);
  fd.Reset();
  EXPECT_TRUE(r.WriterClosed());
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.Get(), -1);
}

TEST(Fd, ReleaseAndMoveTransferOwnership) {
  Pipe p;
  int raw = -1;
  {
    Fd fd(p.fds[1]);
    raw = fd.Release();
    EXPECT_FALSE(fd.Valid());
  }
  EXPECT_EQ(raw, p.fds[1]);
  EXPECT_TRUE(IsOpen(raw));

  Fd a(raw);
  Fd b(std::move(a));
  EXPECT_FALSE(a.Valid());
  EXPECT_EQ(b.Get(), raw);

  Pipe q;
  Fd c(q.fds[1]);
  c = std::move(b);  // c's own descriptor is closed, b's taken over
  EXPECT_TRUE(q.WriterClosed());
  EXPECT_FALSE(b.Valid());
  EXPECT_EQ(c.Get(), raw);
  Fd& self = c;
  c = std::move(self);
  EXPECT_EQ(c.Get(), raw);
  EXPECT_FALSE(p.WriterClosed());
  c.Reset();
  EXPECT_TRUE(p.WriterClosed());
}

}  // namespace
}  // namespace kelpo::core
