/*
 * Reads the direct-print setting from the first readable flag file under a folder, and writes a
 * printer name into a browser profile as its remembered print-preview destination. directPrinterIn
 * returns the printer together with an exists flag. seedPrinter serializes printPreviewState's
 * JSON and stores that text as a string under printing.print_preview_sticky_settings.appState. It
 * merges this into the existing Preferences file rather than replacing the file.
 */
#include "printer.h"

#include "install.h"
#include "json.h"
#include "os.h"

namespace kc {

DirectPrint directPrinterIn(const std::string& home) {
  // The first path that readFile returns text for ends the search, even when a later path also
  // exists.
  for (const std::string& path : directPrintFlagPaths(home)) {
    auto text = readFile(path);
    if (!text) continue;
    // A file that does not parse still counts as a setting, with no printer.
    DirectPrintFlag flag;
    // The result of decodeRecord is discarded, so a missing or wrongly typed "printer" key leaves
    // Printer empty while exists is still true.
    if (auto value = json::parse(*text)) (void)json::decodeRecord(*value, {{"printer", &flag.Printer}});
    return {flag.Printer, true};
  }
  // When no file is readable the result is the default: exists false and an empty printer.
  return {};
}

DirectPrint directPrinter() { return directPrinterIn(installFolder()); }

std::string printPreviewState(const std::string& printer) {
  using json::Value;
  Value destination = Value::object();
  destination.set("account", Value::fromString(""));
  destination.set("capabilities", Value::null());
  destination.set("displayName", Value::fromString(printer));
  destination.set("extensionId", Value::fromString(""));
  destination.set("extensionName", Value::fromString(""));
  // The single recent destination uses the printer name both as its id and as its displayName.
  destination.set("id", Value::fromString(printer));
  destination.set("origin", Value::fromString("local"));
  Value recent = Value::array();
  recent.items.push_back(std::move(destination));

  Value state = Value::object();
  state.set("isCssBackgroundEnabled", Value::fromBool(true));
  state.set("isHeaderFooterEnabled", Value::fromBool(false));
  state.set("marginsType", Value::fromNumber(1));
  state.set("recentDestinations", std::move(recent));
  state.set("scaling", Value::fromString("100"));
  state.set("scalingType", Value::fromNumber(0));
  state.set("scalingTypePdf", Value::fromNumber(0));
  state.set("version", Value::fromNumber(2));
  return json::write(state);
}

Error seedPrinter(const std::string& profile, const std::string& printer) {
  using json::Value;
  // Without a printer, not even the Default folder is created.
  if (printer.empty()) return std::nullopt;
  const std::string folder = joinPath({profile, "Default"});
  if (Error e = makeDirs(folder)) return e;
  const std::string path = joinPath({folder, "Preferences"});

  // The browser owns this file: keep all of it but the one branch.
  Value prefs = Value::object();
  if (auto text = readFile(path)) {
    // An unreadable file, unparsable text or a non-object root all fall back to an empty object,
    // so the written file then holds only the printing branch.
    if (auto tree = json::parseTree(*text); tree && tree->isObject()) prefs = std::move(*tree);
  }
  Value printing = Value::object();
  // Other keys under "printing" are copied and kept; only print_preview_sticky_settings is
  // replaced whole.
  if (const Value* old = prefs.find("printing"); old && old->isObject()) printing = *old;
  Value sticky = Value::object();
  sticky.set("appState", Value::fromString(printPreviewState(printer)));
  printing.set("print_preview_sticky_settings", std::move(sticky));
  prefs.set("printing", std::move(printing));

  // A rename over the old file, so that a crash never leaves the browser a
  // truncated settings file.
  return replaceFile(path, json::write(prefs));
}

}  // namespace kc
