/*
 * Checks the streaming print-request decoder against a reference built on the JSON tree reader.
 * Each body must decode the same way whole, cut into two or three pieces, or fed one byte at a
 * time. treeReading builds the expected record, and show turns a record into text so that a
 * mismatch prints readably, while == decides equality. Further cases pin how confirm and wait are
 * read and how printWait turns wait into a duration. The last test checks that the decoder reads
 * only up to the limit, stops consuming at the end of the first value, and asks a read function
 * for no more bytes than that value needs.
 */
#include "print_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "helper.h"
#include "json.h"
#include "text.h"

namespace kc {
namespace {

// What the tree reader makes of the same body: the first JSON value of the
// text up to the limit, filled into the record.
PrintRequest treeReading(std::string_view body, std::size_t limit) {
  // Cutting to the limit first means a longer body passes only if its first value ends inside the
  // cut, the same rule the limit cases expect from the decoder.
  auto first = json::parseFirst(body.substr(0, limit), true);
  PrintRequest r;
  std::string b64, job;
  // A parse failure or a refused member both yield the default record, which show prints as "bad
  // request", so every failure compares equal whatever its cause.
  if (first.status != json::ParseStatus::Ok || !json::decodeRecord(first.value, {{"printer", &r.Printer},
                                                                                 {"ip", &r.IP},
                                                                                 {"port", &r.Port},
                                                                                 {"b64", &b64},
                                                                                 {"confirm", &r.Confirm},
                                                                                 {"wait", &r.Wait},
                                                                                 {"job", &job},
                                                                                 {"hold", &r.Hold},
                                                                                 {"keep", &r.Keep}}))
    return PrintRequest{};
  r.ok = true;
  // Data stays an empty optional when b64 is not valid base64, which show prints as "(not
  // base64)".
  r.Data = decodeBase64(b64);
  // Job is set only when some member whose key folds to "job" holds a string, so an absent job or
  // one that is only null leaves Job empty. The value taken is the one decodeRecord chose.
  for (const auto& [key, value] : first.value.members)
    if (equalFold(key, "job") && value.kind == json::Value::Kind::String) r.Job = job;
  return r;
}

std::string show(const PrintRequest& r) {
  if (!r.ok) return "bad request";
  // Missing ip and port show as "" and 0, and Data is quoted so that control bytes and invalid
  // UTF-8 stay visible.
  std::string s = "printer=" + json::quote(r.Printer) + " ip=" + json::quote(r.IP) + " port=" + std::to_string(r.Port) +
                  " data=" + (r.Data ? json::quote(*r.Data) : std::string("(not base64)"));
  if (r.Confirm) s += " confirm";
  // Wait and Keep print only when they differ from their defaults. Any non-finite value prints as
  // "inf" whatever its sign, so the tests also compare records with ==.
  if (r.Wait != defaultPrintWait) s += " wait=" + (std::isfinite(r.Wait) ? json::number(r.Wait) : "inf");
  if (r.Job) s += " job=" + json::quote(*r.Job);
  if (r.Hold) s += " hold";
  if (r.Keep != defaultPrintKeep) s += " keep=" + (std::isfinite(r.Keep) ? json::number(r.Keep) : "inf");
  return s;
}

// Numbers of many digits: what decides their double lies beyond the digits
// the reader keeps. 2^53 + 1 lies halfway between two doubles.
const std::string halfway = "9007199254740993" + std::string(900, '0') + "e-900";
// One extra 1 after the zeros, read with e-901, puts the value just above the tie, so it must
// round up to 9007199254740994.
const std::string pastHalfway = "9007199254740993" + std::string(900, '0') + "1e-901";
// This reads as 25 × 10^-3002 × 10^3001 = 2.5, which comes out right only if the 3000 leading
// zeros and the exponent are combined exactly.
const std::string longTwoAndAHalf = "0." + std::string(3000, '0') + "25e3001";

// Feeds the body as a single piece, with the normal limit unless one is given.
PrintRequest whole(std::string_view body, std::size_t limit = maxPrintBody) {
  return decodePrintRequest(std::vector<std::string_view>{body}, limit);
}

// Covers empty and blank bodies, non-object values, a byte-order mark, surrogates and broken
// UTF-8, duplicate and case-variant keys, and wrong member types. It also covers port integers at
// the 64-bit edges, malformed numbers and structure, nesting just around 1000 brackets, trailing
// text, and wait and keep values at overflow, underflow and rounding edges.
const std::vector<std::string> bodies = {
    "",
    "   ",
    "null",
    "null x",
    "nul",
    "nulx",
    "{}",
    "[]",
    "5",
    "\"QQ==\"",
    "true",
    "\xEF\xBB\xBF{}",
    R"({"b64":"QQ=="})",
    R"({"printer":"Kasse","b64":"QQ=="})",
    R"({"Printer":"Kasse","B64":"QQ==","extra":[1,{"a":[true,false,null,-0.5e-3]}]})",
    R"({"b64":"QQ==","printer":"\ud800"})",
    R"({"printer":"\ud800","b64":"QQ=="})",
    "{\"b64\":\"QQ==\",\"printer\":\"K\xC3\xBC"
    "che\"}",
    "{\"printer\":\"a\xFF\xC3\xE0\xA0\xED\xA0\x80\xF0\x9F\x98\x80\xF4\x90\x80\x80z\",\"b64\":\"QQ==\"}",
    R"({"printer":"\ud83d\ude00\ud800\ud800\udc00\udc00\ud800\n\ud800\\x","b64":"QQ=="})",
    R"({"printer":"\u0041\u00e9\u2028","b64":"Q\u0051=\u003d"})",
    R"({"printer":"a","printer":null,"b64":"QQ==","b64":null})",
    R"({"printer":"a","PRINTER":"b","b64":"QQ=="})",
    R"({"printer":1,"b64":"QQ=="})",
    R"({"ip":"127.0.0.1","port":9101,"b64":"QUJD"})",
    R"({"ip":"127.0.0.1","port":-9223372036854775808,"b64":"QQ=="})",
    R"({"ip":"127.0.0.1","port":9223372036854775808,"b64":"QQ=="})",
    R"({"ip":"127.0.0.1","port":"9100","b64":"QQ=="})",
    R"({"ip":"127.0.0.1","port":9100.0,"b64":"QQ=="})",
    R"({"ip":"127.0.0.1","port":91e2,"b64":"QQ=="})",
    R"({"ip":"127.0.0.1","port":-0,"b64":"QQ=="})",
    R"({"ip":"127.0.0.1","port":00,"b64":"QQ=="})",
    R"({"ip":["x"],"b64":"QQ=="})",
    R"({"b64":{"a":1}})",
    R"({"b64":true})",
    R"({"b64":"QQ"})",
    R"({"b64":"QU\r\nJD"})",
    R"({"b64":"QQ==QQ=="})",
    R"({"b64":"QQ==","x":)",
    R"({"b64":"QQ=="} trailing [)",
    R"({"b64":"QQ=="}{"b64":5})",
    R"({"printerx":"a","pri":"b","b64":"QQ=="})",
    R"({"\u0070rinter":"a","b64":"QQ=="})",
    R"({"a":"\u12x","b64":"QQ=="})",
    R"({"a":"tab	here","b64":"QQ=="})",
    R"({"a":[1,],"b64":"QQ=="})",
    R"({"a":[,1],"b64":"QQ=="})",
    R"({"a":1.,"b64":"QQ=="})",
    R"({"a":-,"b64":"QQ=="})",
    R"({"a":1e+,"b64":"QQ=="})",
    R"({"a" 1})",
    R"({"a":1,})",
    R"({,"a":1})",
    R"({"a":tru})",
    R"({"a":[]]})",
    R"({"a":{]})",
    std::string(1001, '[') + std::string(1001, ']'),
    "{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"b64\":\"QQ==\"}",
    "{\"a\":" + std::string(1001, '[') + std::string(1001, ']') + ",\"b64\":\"QQ==\"}",
    R"({"confirm":true,"wait":2.5,"b64":"QQ=="})",
    R"({"CONFIRM":false,"Wait":1e1,"b64":"QQ=="})",
    R"({"confirm":true,"confirm":null,"wait":3,"WAIT":null,"b64":"QQ=="})",
    R"({"confirm":true,"Confirm":false,"wait":1,"wait":-0.25E+1,"b64":"QQ=="})",
    R"({"confirm":1,"b64":"QQ=="})",
    R"({"confirm":"true","b64":"QQ=="})",
    R"({"confirm":[true],"b64":"QQ=="})",
    R"({"wait":"5","b64":"QQ=="})",
    R"({"wait":true,"b64":"QQ=="})",
    R"({"wait":{},"b64":"QQ=="})",
    R"({"wait":1.,"b64":"QQ=="})",
    R"({"wait":-,"b64":"QQ=="})",
    R"({"wait":1e400,"b64":"QQ=="})",
    R"({"wait":-1e400,"b64":"QQ=="})",
    R"({"wait":1e-400,"b64":"QQ=="})",
    R"({"wait":-0,"b64":"QQ=="})",
    R"({"wait":0.000e99999999999999999999,"b64":"QQ=="})",
    R"({"wait":1e-99999999999999999999,"b64":"QQ=="})",
    R"({"wait":4.9e-324,"b64":"QQ=="})",
    R"({"b64":"QQ==","x":{"wait":"soon","confirm":7},"y":[{"wait":true}]})",
    R"({"waitx":"a","confirmx":"b","wai":1,"b64":"QQ=="})",
    R"({"wait":5)",
    R"({"job":"t-1","hold":true,"keep":60,"b64":"QQ=="})",
    R"({"JOB":"a","job":null,"Hold":false,"hold":null,"KEEP":1e3,"b64":"QQ=="})",
    R"({"job":"a","job":"","\u212Aeep":5,"b64":"QQ=="})",
    R"({"job":7,"b64":"QQ=="})",
    R"({"job":null,"b64":"QQ=="})",
    R"({"hold":"yes","b64":"QQ=="})",
    R"({"keep":"60","b64":"QQ=="})",
    R"({"keep":-1e999,"b64":"QQ=="})",
    R"({"b64":"QQ==","x":{"job":1,"hold":2,"keep":"x"}})",
    "{\"wait\":" + halfway + ",\"b64\":\"QQ==\"}",
    "{\"wait\":" + pastHalfway + ",\"b64\":\"QQ==\"}",
    "{\"wait\":-" + longTwoAndAHalf + ",\"b64\":\"QQ==\"}",
    "{\"wait\":1" + std::string(400, '0') + ",\"b64\":\"QQ==\"}",
    "{\"wait\":0." + std::string(5000, '0') + "1e4990,\"b64\":\"QQ==\"}",
};

// Every cut of every body, in two and in three pieces, reads as the whole
// does, and the whole reads as the tree reader reads it.
TEST(PrintRequestDecoder, AnyCutReadsAsTheWholeAndAsTheTreeReader) {
  for (const auto& body : bodies) {
    PrintRequest expected = treeReading(body, maxPrintBody);
    // Comparing the shown text first gives a readable diff; == then catches what show hides, such
    // as the sign of an infinite wait.
    ASSERT_EQ(show(whole(body)), show(expected)) << body;
    ASSERT_TRUE(whole(body) == expected) << body;
    const std::size_t n = body.size();
    // Bodies over 200 bytes are cut only at every 97th byte, and the second cut steps by 7 ×
    // stride. This bounds the work for long bodies; for example, a 5000-byte body gets 52 first
    // cuts.
    const std::size_t stride = n > 200 ? 97 : 1;
    for (std::size_t i = 0; i <= n; i += stride) {
      std::string_view b(body);
      // Pieces may be empty, since i can be 0 or n, so the decoder must accept empty input between
      // real pieces.
      ASSERT_TRUE(decodePrintRequest({b.substr(0, i), b.substr(i)}, maxPrintBody) == expected) << body << " @" << i;
      for (std::size_t j = i; j <= n; j += 7 * stride)
        ASSERT_TRUE(decodePrintRequest({b.substr(0, i), b.substr(i, j - i), b.substr(j)}, maxPrintBody) == expected)
            << body << " @" << i << "," << j;
    }
  }
}

// Random bodies made of JSON's pieces, byte at a time against the whole.
TEST(PrintRequestDecoder, RandomBodiesAgreeWithTheTreeReader) {
  const std::vector<std::string> parts = {"{",           "}",        "[",
                                          "]",           ",",        ":",
                                          "\"",          "\\",       "u",
                                          "d800",        "dc00",     "00e9",
                                          "\"printer\"", "\"b64\"",  "\"port\"",
                                          "\"ip\"",      "\"QQ==\"", "1",
                                          "-",           ".",        "e",
                                          "0",           "null",     "true",
                                          " ",           "\xC3",     "\xBC",
                                          "\xF0\x9F",    "x",        "\n",
                                          "\"confirm\"", "\"Wait\"", "false",
                                          "+",           "5",        "\"job\"",
                                          "\"Hold\"",    "\"keep\"", "\"\\u212Aeep\""};
  // A fixed seed makes every failing body reproducible from run to run.
  std::mt19937 rng(9);
  for (int round = 0; round < 20000; ++round) {
    // Odd rounds start with "{", so many bodies reach member parsing rather than failing at the
    // first byte.
    std::string body = round % 2 ? "{" : "";
    const int count = int(rng() % 24);
    for (int k = 0; k < count; ++k) body += parts[rng() % parts.size()];
    PrintRequest expected = treeReading(body, maxPrintBody);
    ASSERT_EQ(show(whole(body)), show(expected)) << body;
    std::vector<std::string_view> bytes;
    // Each byte becomes its own piece, so every token, escape and multibyte UTF-8 sequence is
    // split at every possible position.
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
    ASSERT_TRUE(decodePrintRequest(bytes, maxPrintBody) == expected) << body;
  }
}

// "confirm" and "wait" as read, and the wait that the print gets.
TEST(PrintRequestDecoder, ConfirmAndWait) {
  // Pairs a body with the confirm and wait it should read and the duration printWait should
  // return.
  struct Case {
    std::string body;
    bool confirm;
    double wait;  // as read
    std::chrono::milliseconds used;
  };
  using std::chrono::milliseconds;
  const double inf = std::numeric_limits<double>::infinity();
  // Per these cases, keys match case-insensitively, a later null leaves the earlier value, and a
  // later false overrides true. printWait keeps wait between 0 and 20 seconds: 25, 20.0004 and
  // +inf give 20000 ms, while -3 and -inf give 0. The default 8 gives 8000 ms.
  const std::vector<Case> cases = {
      {R"({"b64":"QQ=="})", false, 8, milliseconds(8000)},
      {R"({"confirm":true,"wait":2.5})", true, 2.5, milliseconds(2500)},
      {R"({"Confirm":true,"WAIT":1e1})", true, 10, milliseconds(10000)},
      {R"({"confirm":true,"confirm":false,"wait":3,"wait":null})", false, 3, milliseconds(3000)},
      {R"({"confirm":null,"wait":null})", false, 8, milliseconds(8000)},
      {R"({"wait":0})", false, 0, milliseconds(0)},
      {R"({"wait":20.0004})", false, 20.0004, milliseconds(20000)},
      {R"({"wait":25})", false, 25, milliseconds(20000)},
      {R"({"wait":1e400})", false, inf, milliseconds(20000)},
      {R"({"wait":-3})", false, -3, milliseconds(0)},
      {R"({"wait":-1e400})", false, -inf, milliseconds(0)},
      {R"({"wait":0.0125E2})", false, 1.25, milliseconds(1250)},
      {"{\"wait\":" + longTwoAndAHalf + "}", false, 2.5, milliseconds(2500)},
      {"{\"wait\":" + halfway + "}", false, 9007199254740992.0, milliseconds(20000)},
      {"{\"wait\":" + pastHalfway + "}", false, 9007199254740994.0, milliseconds(20000)},
  };
  for (const Case& c : cases) {
    PrintRequest r = whole(c.body);
    ASSERT_TRUE(r.ok) << c.body;
    EXPECT_EQ(r.Confirm, c.confirm) << c.body;
    EXPECT_EQ(r.Wait, c.wait) << c.body;
    EXPECT_EQ(printWait(r), c.used) << c.body;
    // The tree reader must also agree, so the expected values here hold for both readers.
    EXPECT_TRUE(r == treeReading(c.body, maxPrintBody)) << c.body;
  }
  // A value of the wrong type fails the read, as for the other members.
  for (const char* body : {R"({"confirm":1,"b64":"QQ=="})", R"({"confirm":"yes","b64":"QQ=="})",
                           R"({"wait":"5","b64":"QQ=="})", R"({"wait":false,"b64":"QQ=="})"})
    EXPECT_EQ(show(whole(body)), "bad request") << body;
}

TEST(PrintRequestDecoder, ReadsUpToTheLimitAndStopsAtTheValuesEnd) {
  // {"b64":"QQ=="} is exactly 14 bytes, so a limit of 14 admits it, while 13 cuts off the closing
  // brace and the read fails.
  EXPECT_TRUE(whole(R"({"b64":"QQ=="})", 14).ok);
  EXPECT_FALSE(whole(R"({"b64":"QQ=="})", 13).ok);
  PrintRequestDecoder d;
  const std::string body = R"({"b64":"QQ=="} and more)";
  // feed returns the bytes it consumed: 14, stopping at the closing brace and leaving " and more"
  // unread.
  EXPECT_EQ(d.feed(body), 14u);
  EXPECT_TRUE(d.done());
  // finish yields the same record as decoding the value alone, so the unread tail has no effect.
  EXPECT_EQ(show(d.finish()), show(whole(R"({"b64":"QQ=="})")));
  // A read function is asked for no more than the value needs.
  std::size_t asked = 0;
  std::string rest = R"({"printer":"Kasse","b64":"QQ=="})";
  // The read function hands out at most 5 bytes per call, so the 32-byte body arrives in seven
  // calls, the last carrying the closing brace. Any call after that records a failure.
  auto r = decodePrintRequest(
      [&](char* out, std::size_t n) -> std::size_t {
        asked += 1;
        if (rest.empty()) {
          ADD_FAILURE() << "read past the value";
          return 0;
        }
        std::size_t k = std::min<std::size_t>(n, 5);
        rest.copy(out, k);
        rest.erase(0, k);
        return k;
      },
      maxPrintBody);
  // "QQ==" decodes to "A", and ip and port, being absent, keep their empty and zero defaults.
  EXPECT_EQ(show(r), "printer=\"Kasse\" ip=\"\" port=0 data=\"A\"");
}

}  // namespace
}  // namespace kc
