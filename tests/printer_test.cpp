/*
 * Tests that read the direct-print printer from a flag file and seed a browser profile's
 * Preferences with it. directPrinterIn checks the private storage flag before the one in the
 * folder itself, and the first readable file decides even when its text yields no printer;
 * directPrinter does the same for the process-wide install folder. seedPrinter rewrites
 * Default/Preferences under a profile folder, keeping other members, sorting keys and replacing
 * the printing sticky settings. On failure it returns an error naming Preferences and leaves the
 * old file and no temporary file behind.
 */
#include "printer.h"

#include <gtest/gtest.h>

#include "install.h"
#include "json.h"
#include "launcher.h"
#include "support/testutil.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kc {
namespace {

namespace fs = std::filesystem;

// The print-preview state for "Bar & <Kitchen>", byte for byte.
const std::string kitchenState =
    R"({"isCssBackgroundEnabled":true,"isHeaderFooterEnabled":false,"marginsType":1,)"
    R"("recentDestinations":[{"account":"","capabilities":null,"displayName":"Bar \u0026 \u003cKitchen\u003e",)"
    R"("extensionId":"","extensionName":"","id":"Bar \u0026 \u003cKitchen\u003e","origin":"local"}],)"
    R"("scaling":"100","scalingType":0,"scalingTypePdf":0,"version":2})";

// The same state as it stands inside Preferences: quoted once more.
const std::string kitchenSticky = R"("print_preview_sticky_settings":{"appState":)" + json::quote(kitchenState) + "}";

// The table pins down the rules for the flag. The key matches regardless of letter case, the last
// duplicate wins, and the value is neither trimmed nor coerced from a non-string. An unparsable
// first file still counts as found.
TEST(DirectPrinter, FirstReadableFileDecides) {
  struct Case {
    const char* name;
    const char* privateFlag;  // www/storage/private/direct-print.flag; nullptr: none
    const char* homeFlag;     // direct-print.flag; nullptr: none
    std::string printer;
    bool exists;
  };
  // Worked case "bom first": the private file starts with a byte-order mark, so it fails to parse.
  // The home file naming Kitchen is then never consulted, giving printer "" with exists still
  // true.
  const Case cases[] = {
      {"none", nullptr, nullptr, "", false},
      {"home only", nullptr, R"({"printer":"Kitchen"})", "Kitchen", true},
      {"private wins", R"({"printer":"Bar"})", R"({"printer":"Kitchen"})", "Bar", true},
      {"empty first", "", R"({"printer":"Kitchen"})", "", true},
      {"bom first", "\xEF\xBB\xBF{\"printer\":\"Bar\"}", R"({"printer":"Kitchen"})", "", true},
      {"malformed first", R"({"printer":"Bar")", R"({"printer":"Kitchen"})", "", true},
      {"trailing text", R"({"printer":"Bar"} x)", nullptr, "", true},
      {"number", R"({"printer":42})", nullptr, "", true},
      {"null", R"({"printer":null})", nullptr, "", true},
      {"object", R"({"printer":{}})", nullptr, "", true},
      {"array", R"(["Bar"])", nullptr, "", true},
      {"no key", R"({"other":"Bar"})", nullptr, "", true},
      {"letter case", R"({"PRINTER":"Bar"})", nullptr, "Bar", true},
      {"last duplicate", R"({"Printer":"A","printer":"B"})", nullptr, "B", true},
      {"untrimmed", R"({"printer":"  Bar \u0026 Grill "})", nullptr, "  Bar & Grill ", true},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps flag files from one case out of the next.
    test::TempDir dir("flag");
    if (c.privateFlag) dir.write("www/storage/private/direct-print.flag", c.privateFlag);
    if (c.homeFlag) dir.write("direct-print.flag", c.homeFlag);
    DirectPrint d = directPrinterIn(dir.str());
    EXPECT_EQ(d.printer, c.printer) << c.name;
    EXPECT_EQ(d.exists, c.exists) << c.name;
  }
}

TEST(DirectPrinter, UnreadableFirstPlaceIsPassedOver) {
  test::TempDir dir("flag");
  // A folder under the flag's name exists but cannot be read as a file, so the lookup moves on to
  // the home flag.
  fs::create_directories(dir.path() / "www" / "storage" / "private" / "direct-print.flag");
  dir.write("direct-print.flag", R"({"printer":"Kitchen"})");
  DirectPrint d = directPrinterIn(dir.str());
  EXPECT_EQ(d.printer, "Kitchen");
  EXPECT_TRUE(d.exists);
}

TEST(DirectPrinter, ReadsTheProcessWideInstallFolder) {
  test::TempDir dir("flag");
  dir.write("direct-print.flag", R"({"printer":"Kitchen"})");
  // The install folder is shared by the whole process. It is restored right after the call, before
  // any expectation, so later tests see the original value.
  std::string saved = installFolder();
  setInstallFolder(dir.str());
  DirectPrint d = directPrinter();
  setInstallFolder(saved);
  EXPECT_EQ(d.printer, "Kitchen");
  EXPECT_TRUE(d.exists);
}

TEST(SeedPrinter, PrintPreviewStateIsExact) { EXPECT_EQ(printPreviewState("Bar & <Kitchen>"), kitchenState); }

TEST(SeedPrinter, ProfileTable) {
  // The printing object holding only the sticky settings, expected whenever no other printing
  // members survive.
  const std::string printing = R"("printing":{)" + kitchenSticky + "}";
  struct Case {
    const char* name;
    const char* before;  // Default/Preferences; nullptr: no file
    std::string after;
  };
  // Any input that is not a parsable JSON object, such as a syntax error, a BOM, 1e400 or trailing
  // text, is dropped for a fresh object. A non-object printing value is replaced. Numbers go
  // through double, so 9007199254740993 becomes 9007199254740992 and -0.0 becomes 0. An invalid
  // byte becomes U+FFFD, and < and U+2028 are escaped while other non-ASCII stays raw UTF-8.
  const Case cases[] = {
      {"no file", nullptr, "{" + printing + "}"},
      {"empty object", "{}", "{" + printing + "}"},
      {"others kept, keys sorted", R"({"zeta":{"b":[true,null,"x"],"a":false},"alpha":"A","Printing2":1})",
       R"({"Printing2":1,"alpha":"A",)" + printing + R"(,"zeta":{"a":false,"b":[true,null,"x"]}})"},
      {"printing members kept",
       R"({"printing":{"z":1,"print_preview_sticky_settings":{"appState":"old","x":2},"a":3}})",
       R"({"printing":{"a":3,)" + kitchenSticky + R"(,"z":1}})"},
      {"printing a text", R"({"printing":"off","b":1})", R"({"b":1,)" + printing + "}"},
      {"printing null", R"({"printing":null})", "{" + printing + "}"},
      {"printing an array", R"({"printing":[1]})", "{" + printing + "}"},
      {"top-level array", R"([1,2])", "{" + printing + "}"},
      {"top-level null", "null", "{" + printing + "}"},
      {"syntax error", R"({"a":1,)", "{" + printing + "}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", "{" + printing + "}"},
      {"number beyond double", R"({"a":1e400})", "{" + printing + "}"},
      {"text after the value", R"({"a":1} {})", "{" + printing + "}"},
      {"numbers by the rule", R"({"n":[1.0,1e21,1.5e-7,9007199254740993,-0.0,0.000001,123456789012345678901,1E2]})",
       R"({"n":[1,1e+21,1.5e-7,9007199254740992,0,0.000001,123456789012345680000,100],)" + printing + "}"},
      {"last duplicate counts", R"({"a":1,"a":2})", R"({"a":2,)" + printing + "}"},
      {"escapes", R"({"s":"\u00e9\/\u2028<\ud83d\ude00"})",
       "{" + printing + ",\"s\":\"\xC3\xA9/\\u2028\\u003c\xF0\x9F\x98\x80\"}"},
      {"bad UTF-8", "{\"s\":\"a\xFFz\"}", "{" + printing + ",\"s\":\"a\xEF\xBF\xBDz\"}"},
      {"white space", " {\n  \"a\" : [ 1 , 2 ]\r\n}\t", R"({"a":[1,2],)" + printing + "}"},
  };
  for (const auto& c : cases) {
    test::TempDir dir("profile");
    if (c.before) dir.write("window/Default/Preferences", c.before);
    // A nullopt result means success; the profile path is handed over as UTF-8 text.
    EXPECT_EQ(seedPrinter(test::utf8(dir.path() / "window"), "Bar & <Kitchen>"), std::nullopt) << c.name;
    EXPECT_EQ(test::readText(dir.path() / "window" / "Default" / "Preferences"), c.after) << c.name;
    // Nothing but Preferences is left in the folder: no temporary file.
    std::size_t entries = 0;
    // Exactly one entry proves the temporary file was renamed into place or removed.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path() / "window" / "Default")) ++entries;
    EXPECT_EQ(entries, 1u) << c.name;
  }
}

// An empty printer name is a no-op. No folder is created, and an existing Preferences stays as it
// is, even one with a non-object printing value.
TEST(SeedPrinter, EmptyPrinterTouchesNothing) {
  test::TempDir dir("profile");
  EXPECT_EQ(seedPrinter(test::utf8(dir.path() / "window"), ""), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "window"));
  auto prefs = dir.write("window/Default/Preferences", R"({"printing":"x"})");
  EXPECT_EQ(seedPrinter(test::utf8(dir.path() / "window"), ""), std::nullopt);
  EXPECT_EQ(test::readText(prefs), R"({"printing":"x"})");
}

TEST(SeedPrinter, ProfileWithSpacesAndNonAscii) {
  test::TempDir dir("profile");
  // A space and a non-ASCII letter in the path exercise the UTF-8 conversion both when writing and
  // when reading back through fromUtf8.
  const std::string profile = test::utf8(dir.path() / "J\xC3\xBCrgen M" / "window");
  EXPECT_EQ(seedPrinter(profile,
                        "K\xC3\xBC"
                        "che"),
            std::nullopt);
  std::string text = test::readText(test::fromUtf8(profile) / "Default" / "Preferences");
  EXPECT_NE(text.find("K\xC3\xBC"
                      "che"),
            std::string::npos)
      << text;
}

TEST(SeedPrinter, FailuresComeBackAndLeaveThingsAsTheyWere) {
  {
    // Preferences is a folder: the rename over it fails.
    test::TempDir dir("profile");
    // A non-empty folder at the Preferences path makes the final rename fail while leaving the
    // folder intact.
    fs::create_directories(dir.path() / "window" / "Default" / "Preferences" / "inside");
    Error e = seedPrinter(test::utf8(dir.path() / "window"), "Bar");
    ASSERT_TRUE(e);
    EXPECT_NE(e->find("Preferences"), std::string::npos) << *e;
    EXPECT_TRUE(fs::is_directory(dir.path() / "window" / "Default" / "Preferences" / "inside"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& x : fs::directory_iterator(dir.path() / "window" / "Default")) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
  }
  {
    // Default is a file: the folder cannot be made, nothing is written.
    test::TempDir dir("profile");
    // A plain file where the Default folder belongs blocks creating it, so nothing is written and
    // the file keeps its text.
    auto blocker = dir.write("window/Default", "not a folder");
    Error e = seedPrinter(test::utf8(dir.path() / "window"), "Bar");
    ASSERT_TRUE(e);
    EXPECT_EQ(test::readText(blocker), "not a folder");
  }
}

#ifdef _WIN32
TEST(SeedPrinter, LockedPreferencesIsNotReplaced) {
  test::TempDir dir("profile");
  auto prefs = dir.write("window/Default/Preferences", R"({"a":1})");
  // Held open by another program that shares neither writing nor deleting.
  HANDLE lock = CreateFileW(prefs.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  // The handle shares only reading, so replacing the file fails while it is open. It is closed
  // before the ASSERTs so an early return does not leave it held.
  Error e = seedPrinter(test::utf8(dir.path() / "window"), "Bar");
  CloseHandle(lock);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("Preferences"), std::string::npos) << *e;
  EXPECT_EQ(test::readText(prefs), R"({"a":1})");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& x : fs::directory_iterator(dir.path() / "window" / "Default")) ++entries;
  EXPECT_EQ(entries, 1u);
}
#endif

}  // namespace
}  // namespace kc
