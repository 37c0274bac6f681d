// The canonical JSON writer: string escapes and the placement of commas.
#include "internal/core/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kelpo::core {
namespace {

TEST(JsonStringTest, EscapesLikeTheCanonicalEncoder) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"two \xc3\x28", R"("two \ufffd(")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"caf\u00e9 \U0001F600 /", "\"caf\u00e9 \U0001F600 /\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input bytes: " << c.in;
  }
}

// A closed container counts as an element of its parent, so the value after it gets a comma, while
// the first value after an opening bracket or a key gets none. The uint64_t maximum does not fit
// int64_t and so proves that Field keeps unsigned values unsigned.
TEST(JsonWriterTest, NestsWithCommasInWrittenOrder) {
  JsonWriter w;
  w.BeginObject()
      .Field("z", "last-declared-first")
      .Key("list")
      .BeginArray()
      .Int(-1)
      .BeginObject()
      .Field("ok", true)
      .EndObject()
      .Null()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("empty")
      .BeginObject()
      .EndObject()
      .Field("max", std::numeric_limits<uint64_t>::max())
      .Key("raw")
      .Raw(R"({"a":1})")
      .Field("n", 0)
      .EndObject();
  EXPECT_EQ(w.str(), R"({"z":"last-declared-first","list":[-1,{"ok":true},null,[]],"empty":{},)"
                     R"("max":18446744073709551615,"raw":{"a":1},"n":0})");
}

TEST(JsonWriterTest, EscapesKeysToo) {
  JsonWriter w;
  w.BeginObject().Field("a<b", "x").EndObject();
  EXPECT_EQ(w.Take(), R"({"a\u003cb":"x"})");
}

// A value outside any container is a complete document and gets no comma or bracket.
TEST(JsonWriterTest, TopLevelScalars) {
  JsonWriter w;
  w.String("x");
  EXPECT_EQ(w.str(), R"("x")");
  JsonWriter a;
  a.BeginArray().String("a").String("b").EndArray();
  EXPECT_EQ(a.str(), R"(["a","b"])");
}

// Closing what was never opened is a bug in the caller, not a document.
TEST(JsonWriterDeathTest, ClosingWithoutAnOpenValueAborts) {
  // The statement runs in a child process, which must die with this text on its standard error.
  EXPECT_DEATH(JsonWriter().EndObject(), "EndObject without an open object");
  EXPECT_DEATH(JsonWriter().EndArray(), "EndArray without an open array");
}

}  // namespace
}  // namespace kelpo::core
