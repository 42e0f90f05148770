// The origin policy: which pages may use the printers of this computer, by
// the Origin they send and the origins kelmor-print.json allows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exchange.h"

namespace kc {

// The body of a refused request, before its line break.
constexpr std::string_view refusalText = "{\"error\":\"This site may not use the printers of this computer.\"}";

// The "origins" of kelmor-print.json in `home`; none when the file is
// missing or not a JSON object. Entries that are not texts stay as "".
std::vector<std::string> helperOrigins(const std::string& home);

// Whether a page of `origin` may use the service.
bool originOK(std::string_view origin, const std::vector<std::string>& allowed);

// The gate of both routes: refuses (403) or sets the cross-origin headers and
// answers a preflight (204). True when the route's handler goes on.
bool allowOrigin(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed);

}  // namespace kc
