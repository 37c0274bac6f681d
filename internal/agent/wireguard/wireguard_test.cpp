// The shared pieces of the overlay package: listen ports, overlay hosts, the value
// pattern, keys (against the real `wg pubkey` where it is installed) and the key file.
#include "internal/agent/wireguard/wireguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/agent/system/capture.h"
#include "internal/crypto/encoding.h"
#include "internal/testing/fake_commander.h"
#include "internal/testing/log_lines.h"
#include "internal/testing/private_lock_dir.h"
#include "internal/testing/scoped_env.h"
#include "internal/testing/temp_dir.h"

namespace kelpo::wireguard {
namespace {

// The handlers of this binary take their task locks in a directory of its own.
const auto* const kLocks = ::testing::AddGlobalTestEnvironment(new kelpo::testing::PrivateLockDir);

using kelpo::testing::FakeCommander;
using kelpo::testing::FakeReply;
using kelpo::testing::LogLines;
using kelpo::testing::ScopedEnv;
using kelpo::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ResolvePort, AcceptsAndRefuses) {
  const std::pair<const char*, int> good[] = {
      {"", 51820}, {"51820", 51820}, {"1", 1}, {"65535", 65535}, {"+443", 443}, {"0443", 443},
  };
  for (const auto& [text, want] : good) {
    auto got = resolvePort(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"0", R"(wireguard: invalid listen_port "0")"},
      {"65536", R"(wireguard: invalid listen_port "65536")"},
      {"abc", R"(wireguard: invalid listen_port "abc")"},
      {" 443", R"(wireguard: invalid listen_port " 443")"},
      {"443 ", R"(wireguard: invalid listen_port "443 ")"},
      {"-443", R"(wireguard: invalid listen_port "-443")"},
      {"+", R"(wireguard: invalid listen_port "+")"},
      {"+-1", R"(wireguard: invalid listen_port "+-1")"},
      {"0x50", R"(wireguard: invalid listen_port "0x50")"},
      {"99999999999999999999999", R"(wireguard: invalid listen_port "99999999999999999999999")"},
      {"51820\n", R"(wireguard: invalid listen_port "51820\n")"},
  };
  for (const auto& [text, want] : bad) {
    auto got = resolvePort(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(OverlayHost, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"10.10.0.5/24", "10.10.0.5"},
      {"10.10.0.5", "10.10.0.5"},
      {"10.10.0.5/32", "10.10.0.5"},
      {"fd00:0:0::1/64", "fd00::1"},
      {"FD00:0000::0001", "fd00::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::ffff:10.10.0.5", "::ffff:10.10.0.5"},
      {"::", "::"},
      {"node-a/24", "node-a"},
      {"node-a", "node-a"},
      {"10.10.0.5/33", "10.10.0.5"},    // not a prefix: the text before "/"
      {"10.10.0.05/24", "10.10.0.05"},  // not an address: the text before "/"
      {"a/b/c", "a"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(OverlayHost(text), want) << text;
}

TEST(OverlayValue, Pattern) {
  for (const char* ok : {"10.10.0.5", "fd00::1",
                         "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", "a", "10.10.0.5/32"}) {
    EXPECT_TRUE(IsOverlayValue(ok)) << ok;
  }
  for (const char* bad : {"", "-a", "a_b", "a b", "a\n", "a;b", "a,b", "fe80::1%eth0", "a$b"}) {
    EXPECT_FALSE(IsOverlayValue(bad)) << bad;
  }
}

TEST(SingleLine, NamesTheParameter) {
  EXPECT_TRUE(checkSingleLine("wireguard-hub", "address", "10.10.0.1/24 x\ty").has_value());
  for (const char* value : {"10.10.0.1/24\nPostUp = id", "a\r", "\n"}) {
    auto st = checkSingleLine("wireguard-hub", "address", value);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "wireguard-hub: address must be a single line");
  }
}

TEST(Keys, GeneratedKeysAreClampedBase64) {
  for (int i = 0; i < 32; ++i) {
    auto key = generateKey();
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    ASSERT_EQ(key->size(), 44u);
    auto bytes = crypto::Base64Decode(*key);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 32u);
    EXPECT_EQ((*bytes)[0] & 7, 0);
    EXPECT_EQ((*bytes)[31] & 0xc0, 0x40);
  }
}

TEST(Keys, PublicKeyRefusesWhatIsNotAKey) {
  const std::string good = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  for (const std::string& bad :
       {std::string(""), crypto::Base64Encode(std::string(31, 'k')),
        crypto::Base64Encode(std::string(33, 'k')), std::string("not base64 at all"),
        good.substr(0, 43), " " + good, good + " ", good + "\t"}) {
    auto got = publicKey(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "wireguard: invalid private key");
  }
  auto plain = publicKey(good);
  ASSERT_TRUE(plain.has_value());
  // Line ends anywhere are skipped, as a decoder of stored keys does.
  for (const std::string& text :
       {good + "\n", good + "\r\n", good.substr(0, 20) + "\n" + good.substr(20)}) {
    auto got = publicKey(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, *plain);
  }
}

// Runs `wg pubkey` once per line of keys in one shell, which feeds each key on stdin.
std::vector<std::string> wgPubkeys(const TempDir& dir, const std::vector<std::string>& keys) {
  std::string text;
  for (const auto& k : keys) text += k + "\n";
  const std::string file = dir.Write("keys", text, 0600);
  system::Exec exec;
  system::Captured out = system::capture(
      core::Context::Background(), exec, "sh",
      {"-c", "while IFS= read -r k; do printf '%s\\n' \"$k\" | wg pubkey || exit 1; done < \"$1\"",
       "sh", file});
  EXPECT_TRUE(out.ok()) << out.Err.error().Message();
  return system::Lines(out.Text);
}

TEST(Keys, PublicKeyAgreesWithWgPubkey) {
  if (!system::LookPath("wg")) {
    GTEST_SKIP() << "wg not found in PATH; install wireguard-tools (scripts/install-deps)";
  }
  TempDir dir;
  std::vector<std::string> keys;
  for (int i = 0; i < 256; ++i) {
    auto key = generateKey();
    ASSERT_TRUE(key.has_value());
    if (i % 2 == 1) {
      // Unclamped bytes too: both sides clamp before multiplying.
      auto bytes = crypto::Base64Decode(*key);
      ASSERT_TRUE(bytes.has_value());
      (*bytes)[0] = static_cast<char>((*bytes)[0] | 7);
      (*bytes)[31] = static_cast<char>((*bytes)[31] | 0x80);
      *key = crypto::Base64Encode(*bytes);
    }
    keys.push_back(*key);
  }
  const std::vector<std::string> want = wgPubkeys(dir, keys);
  ASSERT_EQ(want.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto got = publicKey(keys[i]);
    ASSERT_TRUE(got.has_value()) << keys[i];
    EXPECT_EQ(*got, want[i]) << keys[i];
  }
}

TEST(KeyFile, CreatedOnceThenReused) {
  TempDir tmp;
  const std::string dir = tmp.Join("etc/wireguard");
  LogLines first;
  auto created = loadOrCreatePrivKey(dir, first.Func());
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_THAT(first.Lines(), ElementsAre("generating wireguard keypair"));
  EXPECT_EQ(tmp.Read("etc/wireguard/wg0.privkey"), *created);
  EXPECT_EQ(created->size(), 44u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir + "/wg0.privkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  LogLines second;
  auto reused = loadOrCreatePrivKey(dir, second.Func());
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(*reused, *created);
  EXPECT_THAT(second.Lines(), ElementsAre("reusing existing wireguard key"));
}

TEST(KeyFile, ContentIsUsedExactlyAsRead) {
  TempDir tmp;
  tmp.Write("wg0.privkey", "not a key\n", 0600);
  LogLines log;
  auto got = loadOrCreateKeyIn(tmp.Path(), "reuse", "generate", log.Func());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "not a key\n");
  EXPECT_THAT(log.Lines(), ElementsAre("reuse"));
}

TEST(KeyFile, AnUnreadableKeyIsNeverReplaced) {
  // A key that is there but cannot be read is reported as such; one that reads as
  // absent through a dangling link fails the store: neither the entry nor what the link
  // points at is replaced by a new key.
  const struct {
    const char* name;
    void (*make)(const TempDir&);
    const char* want_prefix;
    const char* want_suffix;
  } cases[] = {
      {"directory", [](const TempDir& t) { t.MakeDirs("wg0.privkey"); }, "read ",
       "wg0.privkey: is a directory"},
      {"dangling link",
       [](const TempDir& t) {
         ASSERT_EQ(::symlink(t.Join("elsewhere").c_str(), t.Join("wg0.privkey").c_str()), 0);
       },
       "link ", "wg0.privkey: file exists"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    c.make(tmp);
    LogLines log;
    auto got = loadOrCreatePrivKey(tmp.Path(), log.Func());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want_prefix)) << c.name;
    EXPECT_THAT(got.error().Message(), ::testing::EndsWith(c.want_suffix)) << c.name;
    EXPECT_FALSE(tmp.Exists("elsewhere")) << c.name;
  }
}

TEST(KeyFile, DirectoryThatCannotBeMade) {
  TempDir tmp;
  tmp.Write("etc", "a file, not a directory");
  LogLines log;
  auto got = loadOrCreatePrivKey(tmp.Join("etc/wireguard"), log.Func());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "mkdir " + tmp.Join("etc/wireguard") + ": not a directory");
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(Tools, InstalledOnlyWhenWgQuickIsMissing) {
  TempDir tmp;
  struct Case {
    std::string path;
    FakeReply reply;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_log;
    std::string want_error;
  };
  tmp.Write("with/wg-quick", "#!/bin/sh\n", 0755);
  const Case cases[] = {
      {tmp.Join("with"), {}, {}, {}, ""},
      {tmp.Join("without"),
       {},
       {"apt-get install -y wireguard-tools"},
       {"installing wireguard-tools"},
       ""},
      {tmp.Join("without"),
       {.lines = {"E: Unable to locate package wireguard-tools"}, .exit_status = 100},
       {"apt-get install -y wireguard-tools"},
       {"installing wireguard-tools", "E: Unable to locate package wireguard-tools"},
       "install wireguard-tools: apt-get: exit status 100: E: Unable to locate package "
       "wireguard-tools"},
  };
  for (const Case& c : cases) {
    FakeCommander fake;
    fake.On("apt-get", c.reply);
    LogLines log;
    core::Status st;
    {
      ScopedEnv path("PATH", c.path);
      st = ensureWireGuardTools(core::Context::Background(), fake, log.Func());
    }
    EXPECT_EQ(fake.Lines(), c.want_calls);
    EXPECT_EQ(log.Lines(), c.want_log);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace kelpo::wireguard
