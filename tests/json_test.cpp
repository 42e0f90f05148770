/*
 * Checks the JSON module against fixed tables. parse accepts a text only when it holds exactly one
 * value. parseFirst reads the first value of a body that may be cut short and reports Ok,
 * Incomplete or Error. parseTree also refuses numbers beyond a double. decodeRecord fills typed
 * fields from object members, and the writer is covered through quote, number and write. Many
 * parse checks compare write output, so a change to write's layout or key order also shows up in
 * them.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kc::json {
namespace {

// The failures cover a leading byte-order mark, content after the value, trailing commas, single
// quotes, leading zeros, cut numbers and literals, raw control characters, bad escapes and
// unclosed containers. Space, tab, CR and LF around the value are allowed.
TEST(JsonParse, WholeTextMustBeOneValue) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},          {" \t\r\n{\"a\":1} \n", true},
      {"[1,2,3]", true},     {"null", true},
      {"\"x\"", true},       {"", false},
      {"   ", false},        {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"{} x", false},       {"{}{}", false},
      {"{\"a\":1,}", false}, {"[1,]", false},
      {"{'a':1}", false},    {"01", false},
      {"1.", false},         {"-", false},
      {"+1", false},         {".5", false},
      {"1e", false},         {"tru", false},
      {"nul", false},        {"\"a\nb\"", false},  // raw control character
      {"\"\\x\"", false},    {"\"\\u12\"", false},
      {"{\"a\" 1}", false},  {"[", false},
  };
  // The text is streamed into the failure message so a failing row names its input.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonParse, FirstValueOfABody) {
  auto r = parseFirst("  {\"a\":1} trailing garbage");
  ASSERT_EQ(r.status, ParseStatus::Ok);
  // end is the offset just past the value: two spaces plus the seven-byte object give 9, and the
  // garbage after it is never read.
  EXPECT_EQ(r.end, 9u);
  EXPECT_EQ(parseFirst("{\"a\":").status, ParseStatus::Incomplete);
  // A cut inside a literal such as tr asks for more instead of failing.
  EXPECT_EQ(parseFirst("{\"a\":tr").status, ParseStatus::Incomplete);
  EXPECT_EQ(parseFirst("\xEF\xBB\xBF{}").status, ParseStatus::Error);
  // Unlike parse, an empty body is Incomplete here, not an error.
  EXPECT_EQ(parseFirst("").status, ParseStatus::Incomplete);
  // A number at the end of a partial text may still go on.
  EXPECT_EQ(parseFirst("12", false).status, ParseStatus::Incomplete);
  // With the second argument true the text counts as ended, so the same digits form a complete
  // value.
  EXPECT_EQ(parseFirst("12", true).status, ParseStatus::Ok);
}

// Reading a body as it arrives: any cut of a text either asks for more or
// gives what the whole text gives, never an error where the whole is fine.
TEST(JsonParse, FirstValueOfAPartialTextAgreesWithTheWhole) {
  const std::string texts[] = {
      R"({"b64":"QQ==","printer":"\ud800"})",  // lone high surrogate just before the end
      R"({"printer":"\ud800","b64":"QQ=="})",
      "{\"b64\":\"QQ==\",\"printer\":\"K\xC3\xBC"
      "che\"}",  // raw UTF-8, cut inside the ü
      R"({"app":"kelmor","name":"K\u00fcche \ud83d\ude00"} x)",
      "[\"\xF0\x9F\x98\x80\",\"\xE2\x82\",\"\xED\xA0\x80\"]",  // a 4-byte sequence and broken ones
      R"(["\ud800\u0041","\ud800\\","\ud83d\ude00"])",
      R"({"a":[1,-2.5e+3,true,null,{}]})",
      R"({"a":"\u12x"})",
  };
  for (const auto& text : texts) {
    FirstValue whole = parseFirst(text, false);
    FirstValue ended = parseFirst(text, true);
    // Every prefix from empty up to one byte short is parsed as partial. Incomplete prefixes are
    // skipped; any other result must match the whole text's status and, when Ok, its written
    // value.
    for (std::size_t n = 0; n < text.size(); ++n) {
      FirstValue part = parseFirst(std::string_view(text).substr(0, n), false);
      if (part.status == ParseStatus::Incomplete) continue;
      EXPECT_EQ(part.status, whole.status) << text << " cut at " << n;
      if (part.status == ParseStatus::Ok) {
        EXPECT_EQ(write(part.value), write(whole.value)) << text << " cut at " << n;
      }
    }
    // Parsing the full text as ended must give the same value as parsing it as partial.
    if (whole.status == ParseStatus::Ok) {
      EXPECT_EQ(write(whole.value), write(ended.value)) << text;
    }
  }
  // The three cases as a reader sees them.
  auto a = parseFirst(R"({"b64":"QQ==","printer":"\ud800"})", false);
  ASSERT_EQ(a.status, ParseStatus::Ok);
  // A lone high surrogate followed by the closing quote decodes at once to U+FFFD instead of
  // waiting for a low half.
  EXPECT_EQ(a.value.find("printer")->text, "\xEF\xBF\xBD");
  EXPECT_EQ(parseFirst("{\"printer\":\"K\xC3", false).status, ParseStatus::Incomplete);
  EXPECT_EQ(parseFirst("{\"name\":\"K\xC3", false).status, ParseStatus::Incomplete);
  // A high surrogate escape at the cut, alone or followed by a backslash, stays Incomplete because
  // the next bytes could still complete the pair.
  EXPECT_EQ(parseFirst("{\"name\":\"x\\ud800", false).status, ParseStatus::Incomplete);
  EXPECT_EQ(parseFirst("{\"name\":\"x\\ud800\\", false).status, ParseStatus::Incomplete);
  EXPECT_EQ(parseFirst(R"({"a":"\u12x"})", false).status, ParseStatus::Error);
}

TEST(JsonParse, TextsAreDecoded) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u2192", "\ud83d\ude00", "\ud800x", "\udc00"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items[0].text, "\"\\/\b\f\n\r\t");
  EXPECT_EQ(v->items[1].text, "\xC3\xA9\xE2\x86\x92");
  EXPECT_EQ(v->items[2].text, "\xF0\x9F\x98\x80");
  EXPECT_EQ(v->items[3].text, "\xEF\xBF\xBDx");  // lone surrogates become U+FFFD
  EXPECT_EQ(v->items[4].text, "\xEF\xBF\xBD");
  // Bytes that are not UTF-8 become U+FFFD, one for each bad byte.
  auto bad = parse("\"a\xFF\xC3\"");
  ASSERT_TRUE(bad);
  // The stray \xFF and the lead byte cut off by the quote each give one replacement.
  EXPECT_EQ(bad->text, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonParse, DeepNestingFailsInsteadOfOverflowing) {
  // 100000 nested arrays must be refused rather than exhausting the stack, while 100 levels still
  // parse, so the depth limit lies between the two.
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep + std::string(100000, ']')));
  std::string ok(100, '[');
  EXPECT_TRUE(parse(ok + std::string(100, ']')));
}

TEST(JsonParse, TreeRejectsNumbersBeyondDouble) {
  // 1e400 and -1e309 overflow a double and are refused, while 1e-400 underflows and is kept as
  // 0.0.
  EXPECT_FALSE(parseTree("{\"a\":1e400}"));
  EXPECT_FALSE(parseTree("[-1e309]"));
  auto tiny = parseTree("[1e-400]");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->items[0].number, 0.0);
}

// Target for decodeRecord. Its defaults of empty, 0 and false are what the cases expect for
// members that are absent or refused.
struct Rec {
  std::string Mode;
  std::int64_t Port = 0;
  bool Desktop = false;
  std::vector<std::string> Origins;
};

// Pairs each member name with the address of its field. A parse failure returns false and leaves r
// untouched.
bool decodeRec(std::string_view text, Rec& r) {
  auto v = parse(text);
  if (!v) return false;
  return decodeRecord(*v, {{"mode", &r.Mode}, {"port", &r.Port}, {"desktop", &r.Desktop}, {"origins", &r.Origins}});
}

TEST(JsonRecord, DecodingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string mode;
    std::int64_t port;
    bool desktop;
  };
  // Names match in any ASCII case. A later duplicate overwrites an earlier one, except that null
  // leaves the earlier value. A wrongly typed value makes the result false without undoing the
  // other members, so "kept" and port 3 survive. The port must be an integer that fits int64, so
  // 80.5, 9e3 and 2^63 fail. Unknown members are skipped, top-level null decodes to nothing and
  // succeeds, and top-level arrays or strings fail.
  const Case cases[] = {
      {R"({"mode":"client","port":9000,"desktop":true})", true, "client", 9000, true},
      {R"({"MODE":"a","Port":1,"DeskTop":true})", true, "a", 1, true},
      {"{\"mo\xE2\x84\xAA"
       "e\":\"x\"}",
       true, "", 0, false},                                  // U+212A is not "d"
      {"{\"des\xE2\x84\xAAtop\":true}", true, "", 0, true},  // U+212A folds to "k"
      {R"({"port":1,"port":2})", true, "", 2, false},
      {R"({"port":1,"port":null})", true, "", 1, false},
      {R"({"port":"9000","mode":"kept"})", false, "kept", 0, false},
      {R"({"port":80.5})", false, "", 0, false},
      {R"({"port":9e3})", false, "", 0, false},
      {R"({"port":9223372036854775807})", true, "", INT64_MAX, false},
      {R"({"port":9223372036854775808})", false, "", 0, false},
      {R"({"port":-1})", true, "", -1, false},
      {R"({"mode":5,"port":3})", false, "", 3, false},
      {R"({"desktop":"true"})", false, "", 0, false},
      {R"({"other":{"deep":[1,2]},"mode":"m"})", true, "m", 0, false},
      {"null", true, "", 0, false},
      {"[]", false, "", 0, false},
      {"\"text\"", false, "", 0, false},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_EQ(decodeRec(c.text, r), c.ok) << c.text;
    EXPECT_EQ(r.Mode, c.mode) << c.text;
    EXPECT_EQ(r.Port, c.port) << c.text;
    EXPECT_EQ(r.Desktop, c.desktop) << c.text;
  }
}

TEST(JsonRecord, TextLists) {
  Rec r;
  // A non-text item leaves an empty string in its slot, so positions still line up, and the whole
  // decode reports false.
  EXPECT_FALSE(decodeRec(R"({"origins":["a",5,null,"b"]})", r));
  EXPECT_EQ(r.Origins, (std::vector<std::string>{"a", "", "", "b"}));
  Rec notArray;
  // A value that is not an array leaves the list empty.
  EXPECT_FALSE(decodeRec(R"({"origins":"a"})", notArray));
  EXPECT_TRUE(notArray.Origins.empty());
}

TEST(JsonWrite, TextEscapes) {
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\b\f\n\r\t\x01\x1f"), R"("\b\f\n\r\t\u0001\u001f")");
  EXPECT_EQ(quote("<Bar & Kitchen>"), R"("\u003cBar \u0026 Kitchen\u003e")");
  EXPECT_EQ(quote("\xE2\x80\xA8\xE2\x80\xA9"), R"("\u2028\u2029")");
  EXPECT_EQ(quote("caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80 \x7f"),
            "\"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80 \x7f\"");
  EXPECT_EQ(quote("a\xFF"
                  "b\xC3"),
            R"("a\ufffdb\ufffd")");
  // An encoded surrogate counts as three bad bytes, one replacement each.
  EXPECT_EQ(quote("\xED\xA0\x80"), R"("\ufffd\ufffd\ufffd")");  // an encoded surrogate
  // The explicit length 3 keeps the embedded NUL, which a C string would end at.
  EXPECT_EQ(quote(std::string("a\0b", 3)), R"("a\u0000b")");
}

TEST(JsonWrite, NumbersInEcmaScriptLayout) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-2, "-2"},
      {1.5, "1.5"},
      {100, "100"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {0.1, "0.1"},
      {9007199254740993.0, "9007199254740992"},  // 2^53+1 is not a double
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123.456, "123.456"},
  };
  // Plain notation is used from 1e-6 up to below 1e21 and exponent form with an explicit sign
  // outside that range. The digits are the shortest that round-trip, and negative zero prints as
  // 0.
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

TEST(JsonWrite, TreeRoundTripSortsKeysLastDuplicateWins) {
  auto v = parseTree(R"({"b":1.0,"a":[true,false,null,"x"],"c":{"z":1,"y":2},"b":2,"A":1e21})");
  ASSERT_TRUE(v);
  // The later "b" replaces the first, 1e21 prints as 1e+21, and nested object keys are sorted too.
  EXPECT_EQ(write(*v), R"({"A":1e+21,"a":[true,false,null,"x"],"b":2,"c":{"y":2,"z":1}})");
  // Keys sort by their bytes, not by letters.
  auto u = parseTree("{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}");
  ASSERT_TRUE(u);
  // Z (0x5A) comes before z (0x7A), which comes before the multibyte key with lead byte 0xC3.
  EXPECT_EQ(write(*u), "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
}

TEST(JsonValue, SetReplacesEveryMemberOfThatName) {
  Value o = Value::object();
  o.members.emplace_back("k", Value::fromNumber(1));
  o.members.emplace_back("k", Value::fromNumber(2));
  // The two members pushed directly are duplicates; set must collapse them into one entry holding
  // the new value.
  o.set("k", Value::fromString("v"));
  EXPECT_EQ(write(o), R"({"k":"v"})");
  ASSERT_NE(o.find("k"), nullptr);
  EXPECT_EQ(o.find("missing"), nullptr);
}

}  // namespace
}  // namespace kc::json
