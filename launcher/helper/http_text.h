// The HTTP text of the helper's replies: reason phrases, the Date header,
// and a reply's head as it is written.
#pragma once

#include <string>

#include "helper.h"

namespace kc::httpd {

const char* reason(int status);

// IMF-fixdate, as the Date header has it.
std::string httpDate();

// Whether a reply of this status carries a body (and its length).
bool hasBody(int status);

// The status line and headers of `r`, then "Connection: close" when
// `close`, the Date and, with a body, its length; ends with the empty line.
std::string replyHead(const HelperResponse& r, bool close);

// The server's own answer: "431 Request Header Fields Too Large" as plain
// text.
HelperResponse plainResponse(int status);

}  // namespace kc::httpd
