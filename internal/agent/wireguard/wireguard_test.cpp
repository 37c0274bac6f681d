// The shared pieces of the overlay package: listen ports, overlay hosts, the value
// pattern, keys (against the real `wg pubkey` where it is installed) and the key file.
#include "internal/agent/wireguard/wireguard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/agent/system/capture.h"
#include "internal/core/text.h"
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

// The two tables fix both sides of the rule: the good rows give text and parsed port, the bad rows
// give text and the whole error message, so a change of wording fails here as well as a change of
// range.
TEST(ResolvePort, AcceptsAndRefuses) {
  // An empty text gives the default 51820. The rows 1 and 65535 are the ends of the range, and
  // "0443" giving 443 shows that a leading zero does not switch to octal.
  const std::pair<const char*, int> good[] = {
      {"", 51820}, {"51820", 51820}, {"1", 1}, {"65535", 65535}, {"+443", 443}, {"0443", 443},
  };
  for (const auto& [text, want] : good) {
    auto got = resolvePort(text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value. The other tables here rely on the same rule.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
  // "0" and "65536" lie one step outside the range. "-443" is well formed but out of range, while
  // "+" and "+-1" are not numbers at all. The 23-digit row exceeds 64 bits and must be refused,
  // not wrapped to some port. Blanks are not trimmed, and a line feed in the value appears in the
  // message as the two characters \n, so the message stays on one line.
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
  // The canonical form is lower case, with leading zeros dropped and the longest run of zero
  // groups shortened to "::". An IPv4-mapped address stays mapped and is not reduced to its IPv4
  // part.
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

// The pattern looks at characters only: "a" passes although it is neither a key nor an address, so
// callers still need the stricter checks for what the value means.
TEST(OverlayValue, Pattern) {
  for (const char* ok : {"10.10.0.5", "fd00::1",
                         "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", "a", "10.10.0.5/32"}) {
    EXPECT_TRUE(IsOverlayValue(ok)) << ok;
  }
  // Each row has a character outside the set, or none at all: "-a" could be read as an option, a
  // blank or line feed would end the argument or line, and ";" and "$" mean something to a shell.
  // The comma and the "%" of an IPv6 zone are refused too, so a list of addresses does not pass as
  // one value.
  for (const char* bad : {"", "-a", "a_b", "a b", "a\n", "a;b", "a,b", "fe80::1%eth0", "a$b"}) {
    EXPECT_FALSE(IsOverlayValue(bad)) << bad;
  }
}

// A key is what wg itself takes: 32 bytes of standard base64, padded.
TEST(WireGuardKey, ExactlyThirtyTwoBytesOfStandardBase64) {
  // Thirty-two bytes are 256 bits, but the 43 characters before the "=" carry 258, so the last one
  // must leave its two lowest bits zero. "g" is 32 (100000) and passes; "h" is 33 (100001) and is
  // refused, although a lenient decoder would read the same bytes from both.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", true},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true},
      {"abc", false},                                           // passes the overlay pattern
      {"abc=", false},                                          // 2 bytes
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg", false},   // no padding
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dh=", false},  // padding bits set
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg==", false},
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n", false},
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZ-p8Dg=", false},  // URL-safe alphabet
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=xTIBA5rb", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWireGuardKey(c.text), c.ok) << c.text;
}

// Addresses of the overlay 10.10.0.0/24: the hub's interface address (prefix length
// required, nothing taken), a spoke's (prefix optional, not the hub's) and a peer's
// (bare, not the hub's).
TEST(OverlayAddress, InsideTheOverlayAndNotTaken) {
  const struct {
    const char* value;
    AddressForm form;
    const char* taken;
    const char* problem;  // "" when accepted
  } cases[] = {
      {"10.10.0.1/24", AddressForm::kPrefix, "", ""},
      {"10.10.0.1/32", AddressForm::kPrefix, "", ""},
      {"10.10.0.1", AddressForm::kPrefix, "", "not an address with a prefix length"},
      {"10.10.0.1/16", AddressForm::kPrefix, "",
       "its network reaches beyond the overlay 10.10.0.0/24"},
      {"10.20.0.1/24", AddressForm::kPrefix, "", "not an address of the overlay 10.10.0.0/24"},
      {"fd00::1/64", AddressForm::kPrefix, "", "not an address of the overlay 10.10.0.0/24"},
      {"10.10.0.7/24", AddressForm::kOptionalPrefix, "10.10.0.1", ""},
      {"10.10.0.7", AddressForm::kOptionalPrefix, "10.10.0.1", ""},
      {"10.10.0.1/24", AddressForm::kOptionalPrefix, "10.10.0.1", "the hub's own address"},
      {"10.10.0.0/24", AddressForm::kOptionalPrefix, "10.10.0.1",
       "the overlay's network or broadcast address"},
      {"10.10.0.255", AddressForm::kOptionalPrefix, "10.10.0.1",
       "the overlay's network or broadcast address"},
      {"198.18.0.2", AddressForm::kOptionalPrefix, "10.10.0.1",
       "not an address of the overlay 10.10.0.0/24"},
      {"::ffff:10.10.0.5", AddressForm::kOptionalPrefix, "10.10.0.1",
       "not an address of the overlay 10.10.0.0/24"},
      {"node-a", AddressForm::kOptionalPrefix, "10.10.0.1", "not an IP address"},
      {"10.10.0.254", AddressForm::kBare, "10.10.0.1", ""},
      {"10.10.0.5/32", AddressForm::kBare, "10.10.0.1", "not an IP address"},
      {"10.10.0.1", AddressForm::kBare, "10.10.0.1", "the hub's own address"},
  };
  for (const auto& c : cases) {
    // An accepted address gives no problem at all, which value_or turns into "" so that one
    // comparison serves accepted and refused rows.
    EXPECT_EQ(overlayAddressProblem(c.value, c.form, c.taken).value_or(""), c.problem) << c.value;
  }
  // Through the check: the format keeps its old text, the overlay rules add why.
  auto bad_form =
      checkOverlayAddress("wireguard-hub", "address", "10.10.0.1", AddressForm::kPrefix, "");
  // overlayAddressProblem has a text for this value, "not an address with a prefix length", but
  // checkAddress runs first and its shorter error is what the caller sees.
  ASSERT_FALSE(bad_form.has_value());
  EXPECT_EQ(bad_form.error().Message(), R"(wireguard-hub: invalid address "10.10.0.1")");
  auto outside = checkOverlayAddress("wireguard-spoke", "overlay_ip", "198.18.0.2",
                                     AddressForm::kOptionalPrefix, kHubOverlayIP);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(
      outside.error().Message(),
      R"(wireguard-spoke: invalid overlay_ip "198.18.0.2": not an address of the overlay 10.10.0.0/24)");
}

// A hub peer's allowed IPs stay inside the overlay and clear of the hub; the entries
// come back in one canonical text so that duplicates can be found.
TEST(OverlayAllowedIPs, InsideTheOverlayAndClearOfTheHub) {
  const struct {
    const char* value;
    std::vector<std::string> want;  // empty: refused with `problem`
    const char* problem;
  } cases[] = {
      {"10.10.0.2/32", {"10.10.0.2/32"}, ""},
      {"10.10.0.2", {"10.10.0.2/32"}, ""},
      {"10.10.0.2/32, 10.10.0.128/25", {"10.10.0.2/32", "10.10.0.128/25"}, ""},
      {"10.10.0.130/25", {"10.10.0.128/25"}, ""},
      {"0.0.0.0/0", {}, "0.0.0.0/0 reaches beyond the overlay 10.10.0.0/24"},
      {"10.10.0.0/24", {}, "10.10.0.0/24 holds the hub's own address"},
      {"10.10.0.0/30", {}, "10.10.0.0/30 holds the hub's own address"},
      {"10.10.0.1/32", {}, "10.10.0.1/32: the hub's own address"},
      {"10.10.0.255/32", {}, "10.10.0.255/32: the overlay's network or broadcast address"},
      {"198.18.0.2/32", {}, "198.18.0.2/32: not an address of the overlay 10.10.0.0/24"},
      {"10.10.0.2/32, fd00::/64", {}, "fd00::/64: not an address of the overlay 10.10.0.0/24"},
  };
  for (const auto& c : cases) {
    auto got = overlayAllowedIPs("wireguard-repair", "peers[0].allowed_ips", c.value, "10.10.0.1");
    // An accepted value yields at least one entry in this table, so an empty `want` can stand for
    // a refusal.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().Message(),
                fmt::format("wireguard-repair: invalid peers[0].allowed_ips {}: {}",
                            core::Quote(c.value), c.problem));
    } else {
      ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
}

// Endpoints: HOST:PORT as wg takes it; only a name is looked up, through the runner,
// with a bounded wait.
TEST(Endpoint, FormAndResolution) {
  // The port takes digits only, so "+51" is refused here though resolvePort accepts a leading "+".
  // Without brackets "fd00::1:51820" is ambiguous, since the last group could belong to the
  // address. "1.2.3" is not accepted as a DNS name merely because it fails as an IPv4 address.
  const struct {
    const char* value;
    const char* problem;  // "" when the form is fine
    const char* name;     // what is looked up, "" for a literal
  } cases[] = {
      {"198.51.100.10:51820", "", ""},
      {"[fd00::1]:51820", "", ""},
      {"hub.example.net:51820", "", "hub.example.net"},
      {"localhost:1", "", "localhost"},
      {"1.2.3.4:99999", "the port must be 1 to 65535", ""},
      {"1.2.3.4:0", "the port must be 1 to 65535", ""},
      {"1.2.3.4:+51", "the port must be 1 to 65535", ""},
      {"1.2.3.4:", "the port must be 1 to 65535", ""},
      {"1.2.3.4", "not HOST:PORT", ""},
      {"hub", "not HOST:PORT", ""},
      {"fd00::1:51820", "an IPv6 address must be in brackets", ""},
      {"[10.0.0.1]:51820", "not an IPv6 address in brackets", ""},
      {"1.2.3:51820", "the host is neither an IP address nor a DNS name", ""},
      {"-hub.example:51820", "the host is neither an IP address nor a DNS name", ""},
      {"hub_1.example:51820", "the host is neither an IP address nor a DNS name", ""},
      {"hub example:51820", "the host is neither an IP address nor a DNS name", ""},
      {":51820", "the host is neither an IP address nor a DNS name", ""},
  };
  for (const auto& c : cases) {
    auto got = checkEndpointForm("wireguard-spoke", "master_endpoint", c.value);
    if (*c.problem == '\0') {
      ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().Message();
      // The returned host is "" for a literal and the name otherwise; that is what separates
      // endpoints that need a lookup from those that do not.
      EXPECT_EQ(*got, c.name) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().Message(),
                fmt::format("wireguard-spoke: invalid master_endpoint {}: {}", core::Quote(c.value),
                            c.problem));
    }
  }

  // A literal is not looked up; a name is, and one that does not resolve (getent's
  // status 2) or does not answer in time is refused.
  auto fake = std::make_shared<FakeCommander>();
  // Only the two failing names are scripted. "hub.example" has no reply of its own, and its check
  // below passes because the fake answers such a command with success.
  fake->On("getent ahosts gone.example", {.exit_status = 2});
  // This lookup gives no answer by itself, so it ends only through the time limit that
  // checkEndpoint sets.
  fake->On("getent ahosts slow.example", {.block_until_done = true});
  // The limit is 200 ms in place of the default of 5 seconds, which keeps the blocked lookup
  // short.
  const auto check = [&](const char* value) {
    return checkEndpoint(core::Context::Background(), *fake, "wireguard-spoke", "master_endpoint",
                         value, std::chrono::milliseconds(200));
  };
  EXPECT_TRUE(check("198.51.100.10:51820").has_value());
  EXPECT_TRUE(check("hub.example:51820").has_value());
  auto gone = check("gone.example:51820");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(
      gone.error().Message(),
      R"(wireguard-spoke: cannot resolve master_endpoint "gone.example:51820": getent: exit status 2)");
  const auto started = std::chrono::steady_clock::now();
  auto slow = check("slow.example:51820");
  ASSERT_FALSE(slow.has_value());
  // Only the beginning is compared: what follows the colon is the cause of the aborted run, whose
  // wording is left open here.
  EXPECT_THAT(slow.error().Message(),
              ::testing::StartsWith(
                  R"(wireguard-spoke: cannot resolve master_endpoint "slow.example:51820": )"));
  // Three seconds lies well above the 200 ms limit, to allow for a slow machine, but below the
  // 5-second default, so a checkEndpoint that ignored its timeout argument would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_THAT(fake->Lines(), ElementsAre("getent ahosts hub.example", "getent ahosts gone.example",
                                         "getent ahosts slow.example"));
}

// A failed run names its cause, not wg-quick's echo of the clean-up it ran after it.
TEST(NamingCause, SkipsWgQuickCommandEchoes) {
  const core::Error exit1("exit status 1", core::ErrorKind::kExitStatus, 1);
  // This is the error as a plain run reports it, ending in the last line printed, here wg-quick's
  // clean-up echo. namingCause has to swap that line for a better one from `lines`.
  const core::Error plain = system::RunError("systemctl", exit1, "[#] ip link delete dev wg0");
  // The search goes from the end, passing over "[#]" echoes and blank lines. The second row
  // therefore gives "Configuration parsing error" and not the earlier line about the key. Where
  // there are only echoes, the error keeps the text it had.
  const struct {
    std::vector<std::string> lines;
    const char* want;
  } cases[] = {
      {{"[#] wg setconf wg0 /dev/fd/63", "Unable to modify interface: Address already in use",
        "[#] ip link delete dev wg0"},
       "systemctl: exit status 1: Unable to modify interface: Address already in use"},
      {{"Key is not the correct length or format: `abc'", "Configuration parsing error",
        "[#] ip link delete dev wg0", "  "},
       "systemctl: exit status 1: Configuration parsing error"},
      {{"[#] ip link delete dev wg0"}, "systemctl: exit status 1: [#] ip link delete dev wg0"},
  };
  for (const auto& c : cases) {
    const core::Error got = namingCause("systemctl", plain, c.lines);
    EXPECT_EQ(got.Message(), c.want);
    // The rewritten error must still count as an exit-status error, so that code which asks for
    // the kind sees no difference.
    EXPECT_TRUE(got.Is(core::ErrorKind::kExitStatus));
  }
  // A cancelled run has no exit status, so its output does not explain the failure: the message
  // stays as it is even though a usable line is offered.
  const core::Error canceled = core::Canceled();
  EXPECT_EQ(namingCause("systemctl", canceled, {"some line"}).Message(), "context canceled");
}

TEST(SingleLine, NamesTheParameter) {
  // Blanks and tabs pass, and so does text that is no address: this check concerns line breaks
  // alone, and the form of the value is left to the address checks.
  EXPECT_TRUE(checkSingleLine("wireguard-hub", "address", "10.10.0.1/24 x\ty").has_value());
  // The first value would add a PostUp line to the file. A carriage return alone is refused as
  // well, and so is a break at the very end or with nothing around it.
  for (const char* value : {"10.10.0.1/24\nPostUp = id", "a\r", "\n"}) {
    auto st = checkSingleLine("wireguard-hub", "address", value);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "wireguard-hub: address must be a single line");
  }
}

TEST(Keys, GeneratedKeysAreClampedBase64) {
  // Clamping fixes five bits, so an unclamped random key would pass the two bit checks once in 32
  // draws; repeating the draw makes a lucky pass practically impossible.
  for (int i = 0; i < 32; ++i) {
    auto key = generateKey();
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, hence
    // 44 characters.
    ASSERT_EQ(key->size(), 44u);
    auto bytes = crypto::Base64Decode(*key);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 32u);
    // The three lowest bits of the first byte must be clear, which makes the scalar a multiple of
    // 8.
    EXPECT_EQ((*bytes)[0] & 7, 0);
    // The mask keeps the two highest bits of the last byte, and 0x40 means that the top one is
    // clear and the next one set. Masking also makes the signedness of char irrelevant.
    EXPECT_EQ((*bytes)[31] & 0xc0, 0x40);
  }
}

TEST(Keys, PublicKeyRefusesWhatIsNotAKey) {
  const std::string good = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  // 31 and 33 bytes also encode to 44 characters, so the length of the text cannot replace the
  // count of decoded bytes. The 43-character row lacks only its padding. Blanks and tabs are
  // refused even at the ends, unlike line ends.
  for (const std::string& bad :
       {std::string(""), crypto::Base64Encode(std::string(31, 'k')),
        crypto::Base64Encode(std::string(33, 'k')), std::string("not base64 at all"),
        good.substr(0, 43), " " + good, good + " ", good + "\t"}) {
    auto got = publicKey(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    // The message leaves out the offending text, which may be most of a real private key.
    EXPECT_EQ(got.error().Message(), "wireguard: invalid private key");
  }
  auto plain = publicKey(good);
  ASSERT_TRUE(plain.has_value());
  // Line ends anywhere are skipped, as a decoder of stored keys does.
  for (const std::string& text :
       {good + "\n", good + "\r\n", good.substr(0, 20) + "\n" + good.substr(20)}) {
    auto got = publicKey(text);
    ASSERT_TRUE(got.has_value()) << text;
    // The same public key must come out as for the unbroken text, so skipping a line end loses no
    // neighbouring character.
    EXPECT_EQ(*got, *plain);
  }
}

// Runs `wg pubkey` once per line of keys in one shell, which feeds each key on stdin.
std::vector<std::string> wgPubkeys(const TempDir& dir, const std::vector<std::string>& keys) {
  std::string text;
  for (const auto& k : keys) text += k + "\n";
  // The list holds private keys, so the file is readable by its owner alone.
  const std::string file = dir.Write("keys", text, 0600);
  system::Exec exec;
  // The file's path travels as the argument "$1", the second "sh" being "$0", so no quoting of the
  // path is needed. `read -r` with an empty IFS hands each line over unchanged, and `exit 1` stops
  // at the first key that wg refuses, so that the failure shows in the status.
  system::Captured out = system::capture(
      core::Context::Background(), exec, "sh",
      {"-c", "while IFS= read -r k; do printf '%s\\n' \"$k\" | wg pubkey || exit 1; done < \"$1\"",
       "sh", file});
  // An ASSERT cannot be used in a function that returns a value. After a failure the function goes
  // on and returns what was printed, and the caller's size check stops it there.
  EXPECT_TRUE(out.ok()) << out.Err.error().Message();
  return system::Lines(out.Text);
}

TEST(Keys, PublicKeyAgreesWithWgPubkey) {
  // Without wg there is nothing to compare with, so the case is skipped and not failed.
  if (!system::LookPath("wg")) {
    GTEST_SKIP() << "wg not found in PATH; install wireguard-tools (scripts/install-deps)";
  }
  TempDir dir;
  std::vector<std::string> keys;
  for (int i = 0; i < 256; ++i) {
    auto key = generateKey();
    ASSERT_TRUE(key.has_value());
    // Every second key gets back the bits that clamping clears: the low three of byte 0 and the
    // top one of byte 31. A publicKey that multiplied without clamping would disagree with wg on
    // these keys.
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
  // This has to be fatal, since the loop below indexes `want` by the positions of `keys`.
  ASSERT_EQ(want.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto got = publicKey(keys[i]);
    ASSERT_TRUE(got.has_value()) << keys[i];
    EXPECT_EQ(*got, want[i]) << keys[i];
  }
}

TEST(KeyFile, CreatedOnceThenReused) {
  TempDir tmp;
  // Neither "etc" nor "wireguard" exists yet, so the call has to create the parents too.
  const std::string dir = tmp.Join("etc/wireguard");
  LogLines first;
  auto created = loadOrCreatePrivKey(system::SystemFiles(), dir, first.Func());
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_THAT(first.Lines(), ElementsAre("generating wireguard keypair"));
  // The file must equal the returned key byte for byte, with no line end added; the later run
  // returns the file's content as read, and the two have to match.
  EXPECT_EQ(tmp.Read("etc/wireguard/wg0.privkey"), *created);
  EXPECT_EQ(created->size(), 44u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits besides the permissions, so an unexpected
  // special bit fails as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir + "/wg0.privkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second run with the same directory must return the same key and log only the reuse line; a
  // second "generating" line would mean that the node had changed its identity.
  LogLines second;
  auto reused = loadOrCreatePrivKey(system::SystemFiles(), dir, second.Func());
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(*reused, *created);
  EXPECT_THAT(second.Lines(), ElementsAre("reusing existing wireguard key"));
}

TEST(KeyFile, ContentIsUsedExactlyAsRead) {
  TempDir tmp;
  // The content is no key, and loading does not judge it: the text comes back with its line feed.
  // Refusing it is left to publicKey, which skips line ends but not other stray characters.
  tmp.Write("wg0.privkey", "not a key\n", 0600);
  LogLines log;
  auto got = loadOrCreateKeyIn(system::SystemFiles(), tmp.Path(), "reuse", "generate", log.Func());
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
    auto got = loadOrCreatePrivKey(system::SystemFiles(), tmp.Path(), log.Func());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want_prefix)) << c.name;
    EXPECT_THAT(got.error().Message(), ::testing::EndsWith(c.want_suffix)) << c.name;
    // Had the store written through the link, the new key would have appeared at the link's
    // target.
    EXPECT_FALSE(tmp.Exists("elsewhere")) << c.name;
  }
}

TEST(KeyFile, DirectoryThatCannotBeMade) {
  TempDir tmp;
  // A regular file stands where the parent directory should be, so the key can be neither found
  // nor stored beneath it, and the error reported is that of making the directory.
  tmp.Write("etc", "a file, not a directory");
  LogLines log;
  auto got = loadOrCreatePrivKey(system::SystemFiles(), tmp.Join("etc/wireguard"), log.Func());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "mkdir " + tmp.Join("etc/wireguard") + ": not a directory");
  // The directory is made before the "generating" line is logged, so a run that fails at this step
  // announces no key.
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
  // Being found on the search path is enough: the stub is executable, but nothing here runs it.
  tmp.Write("with/wg-quick", "#!/bin/sh\n", 0755);
  // The first row has wg-quick on its path and expects no command at all. "without" is not
  // created, so a search there finds nothing and the installation runs. In the last row apt-get's
  // output reaches the log, and its line also ends the error message.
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
      // PATH is replaced only for the call itself and restored at the end of this block, before
      // the checks; `st` is declared outside so that it outlives the block.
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
