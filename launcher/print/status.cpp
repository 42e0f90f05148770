// Names of printer states and print outcomes as pages read them.
#include "print.h"

namespace kc {

std::string_view readinessName(Readiness r) {
  switch (r) {
    case Readiness::ready: return "ready";
    case Readiness::notReady: return "not-ready";
    case Readiness::unknown: break;
  }
  return "unknown";
}

std::string_view outcomeName(Outcome o) {
  switch (o) {
    case Outcome::printed: return "printed";
    case Outcome::sent: return "sent";
    case Outcome::unknown: return "unknown";
    case Outcome::failed: break;
  }
  return "failed";
}

}  // namespace kc
