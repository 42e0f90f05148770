/*
 * Checks how an argument list becomes a single command line. quoteArg is first tested against
 * fixed cases. Then a round trip runs argv_echo, the helper beside the test. It writes the
 * arguments it received as a JSON array to the file named first, and the test compares that array
 * item by item.
 */
#include "cmdline.h"

#include <gtest/gtest.h>

#include "json.h"
#include "os.h"
#include "support/testutil.h"

namespace kc {
namespace {

TEST(CommandLine, QuotingConvention) {
  struct Case {
    std::string arg, quoted;
  };
  // Quotes are added only for empty text or text holding a space or tab. Backslashes are doubled
  // only before a quote or before the closing quote, and %, ^ and other shell characters pass
  // unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"q\"q", R"(q\"q)"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"%PATH%^&|<>()", "%PATH%^&|<>()"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(commandLine("C:\\a b\\x.exe", {"-S", "0.0.0.0:8080", ""}), "\"C:\\a b\\x.exe\" -S 0.0.0.0:8080 \"\"");
}

// Every hard argument reaches a real child unchanged.
TEST(CommandLine, ArgumentsRoundTripThroughAChild) {
  const std::vector<std::string> hard = {
      "",
      " ",
      "two words",
      "tab\tinside",
      "\"",
      "\"\"",
      "say \"hi\"",
      "trailing\\",
      "trailing space\\",
      "C:\\Program Files\\App\\",
      "back\\\\\"quote",
      "\\\\server\\share\\",
      "caf\xC3\xA9 \xE2\x86\x92 \xE2\x80\xA6",
      "%PATH%",
      "^&|<>()",
      "a\"b c\"d",
      "\\\"",
      "end with quote\"",
      "--app=http://127.0.0.1:8080/",
      "\"C:\\Users\\A B\\KelmorPrint.exe\" --quiet",
      "multi  spaces   here",
  };
  test::TempDir dir("argv");
  std::string out = test::utf8(dir.path() / "argv.json");
  Child c;
  c.program = test::besideTest("argv_echo");
  c.args = {out};
  c.args.insert(c.args.end(), hard.begin(), hard.end());
  // The helper must run and exit with 0 before its file is read.
  auto code = runAndWait(c);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  auto v = json::parse(test::readText(dir.path() / "argv.json"));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->items.size(), hard.size());
  for (std::size_t i = 0; i < hard.size(); ++i) EXPECT_EQ(v->items[i].text, hard[i]) << i;
}

}  // namespace
}  // namespace kc
