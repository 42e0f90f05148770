// What the routes share among their files: the reply and query helpers of
// the router (helper.cpp), a kept job as pages read it (events.h, which the
// events write too) and the /print route with the kept jobs as the router finds them
// (print_routes.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "exchange.h"
#include "job_store.h"
#include "json.h"
#include "kept_jobs.h"
#include "spooler_bound.h"

namespace kc {

json::Value errorValue(std::string_view message);

// "/a//b/./c/../d" -> "/a/b/d"; a trailing slash stays.
std::string cleanPath(std::string_view p);

// The value of `key` in a query ("a=1&b=x+y"), decoded as forms are;
// nothing when absent, "" when not decodable.
std::optional<std::string> queryValue(std::string_view query, std::string_view key, bool& bad);
// Every value of `key` in a query, in order, at most `most`; `bad` when one
// of them is not decodable.
std::vector<std::string> queryValues(std::string_view query, std::string_view key, bool& bad,
                                     std::size_t most = SIZE_MAX);

std::optional<std::int64_t> wholeNumber(std::string_view s);

// POST /print, with the kept jobs as the request finds them.
void printWithJobs(HelperResponse& w, const HelperRequest& r, const std::vector<std::string>& allowed,
                   const PrintOps& ops, const std::function<JobsNow()>& jobs);

}  // namespace kc
