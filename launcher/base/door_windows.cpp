// Doors on Windows: a knock event and a presence mutex in the session's own
// namespace ("Local\"), named with the user's SID, whose security allows
// that user alone.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <thread>
#include <vector>

#include "door.h"
#include "wintext.h"

namespace kc {
namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

// The current user's SID (the token's user), as bytes.
std::vector<unsigned char> userSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle t(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size ? size : 1);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<unsigned char> out(GetLengthSid(sid));
  if (!CopySid(DWORD(out.size()), out.data(), sid)) return {};
  return out;
}

std::wstring sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::wstring s(text);
  LocalFree(text);
  return s;
}

// Security that allows the user alone, and makes the user the owner.
struct UserOnly {
  std::vector<unsigned char> sid;
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};
  bool ok = false;
  explicit UserOnly(std::vector<unsigned char> s) : sid(std::move(s)) {
    PSID p = sid.data();
    acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(p));
    auto* a = reinterpret_cast<ACL*>(acl.data());
    ok = InitializeAcl(a, DWORD(acl.size()), ACL_REVISION) && AddAccessAllowedAce(a, ACL_REVISION, GENERIC_ALL, p) &&
         InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) && SetSecurityDescriptorOwner(&sd, p, FALSE) &&
         SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE);
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = &sd;
    sa.bInheritHandle = FALSE;
  }
};

// Whether an object that was there already belongs to the user: one planted
// by another user under our name is never used.
bool ownedBy(HANDLE h, PSID sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  const bool same = owner && EqualSid(owner, sid);
  LocalFree(sd);
  return same;
}

std::wstring objectName(const std::string& name, const std::wstring& sid, const wchar_t* what) {
  return L"Local\\" + widenLossy(name) + L"-" + sid + L"-" + what;
}

}  // namespace

struct Door::State {
  Handle knock, alive, stop;
  std::thread waiter;
  std::atomic<bool> knocked{false};
};

struct Knock::State {
  Handle alive;
};

std::string doorPath(const std::string& name) {
  auto sid = userSid();
  if (sid.empty()) return {};
  return narrow(objectName(name, sidText(sid.data()), L"knock"));
}

std::unique_ptr<Door> Door::hold(const std::string& name, std::function<void()> onKnock) {
  auto sid = userSid();
  if (sid.empty()) return nullptr;
  const std::wstring text = sidText(sid.data());
  if (text.empty()) return nullptr;
  UserOnly security(sid);
  if (!security.ok) return nullptr;
  auto s = std::make_shared<State>();
  s->alive.h = CreateMutexW(&security.sa, FALSE, objectName(name, text, L"alive").c_str());
  if (!s->alive.h || (GetLastError() == ERROR_ALREADY_EXISTS && !ownedBy(s->alive.h, sid.data()))) return nullptr;
  s->knock.h = CreateEventW(&security.sa, FALSE, FALSE, objectName(name, text, L"knock").c_str());
  if (!s->knock.h || (GetLastError() == ERROR_ALREADY_EXISTS && !ownedBy(s->knock.h, sid.data()))) return nullptr;
  s->stop.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!s->stop.h) return nullptr;
  try {
    s->waiter = std::thread([s, onKnock = std::move(onKnock)] {
      // The presence is ours once a process that held it before has ended.
      HANDLE first[2] = {s->alive.h, s->stop.h};
      DWORD w = WaitForMultipleObjects(2, first, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED_0) return;
      HANDLE then[2] = {s->knock.h, s->stop.h};
      if (WaitForMultipleObjects(2, then, FALSE, INFINITE) == WAIT_OBJECT_0) {
        s->knocked = true;
        onKnock();
        // The presence stays held by this thread until the process ends:
        // that end is what the knocker waits for.
        WaitForSingleObject(s->stop.h, INFINITE);
        return;
      }
      ReleaseMutex(s->alive.h);
    });
  } catch (...) {
    return nullptr;
  }
  return std::unique_ptr<Door>(new Door(std::move(s)));
}

Door::~Door() {
  if (!state_) return;
  if (state_->knocked) {
    // Leaving: the thread keeps the presence until the process ends.
    state_->waiter.detach();
    return;
  }
  SetEvent(state_->stop.h);
  if (state_->waiter.joinable()) state_->waiter.join();
}

Knock::Knock(std::unique_ptr<State> s) : state_(std::move(s)) {}

Knock::~Knock() = default;

bool Knock::waitGone(std::chrono::milliseconds limit) {
  const DWORD w = WaitForSingleObject(state_->alive.h, DWORD(std::max<std::int64_t>(0, limit.count())));
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return false;
  ReleaseMutex(state_->alive.h);
  return true;
}

std::unique_ptr<Knock> knock(const std::string& name, std::string& why) {
  auto sid = userSid();
  const std::wstring text = sid.empty() ? std::wstring() : sidText(sid.data());
  if (text.empty()) {
    why = "the user could not be told";
    return nullptr;
  }
  auto s = std::make_unique<Knock::State>();
  s->alive.h =
      OpenMutexW(SYNCHRONIZE | READ_CONTROL | MUTEX_MODIFY_STATE, FALSE, objectName(name, text, L"alive").c_str());
  if (!s->alive.h) {
    why = GetLastError() == ERROR_ACCESS_DENIED ? "its door is not this user's" : "it has no door";
    return nullptr;
  }
  Handle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, objectName(name, text, L"knock").c_str()));
  if (!event.h) {
    why = GetLastError() == ERROR_ACCESS_DENIED ? "its door is not this user's" : "it has no door";
    return nullptr;
  }
  if (!ownedBy(s->alive.h, sid.data())) {
    why = "its door is not this user's";
    return nullptr;
  }
  if (!SetEvent(event.h)) {
    why = "its door did not take the knock";
    return nullptr;
  }
  return std::make_unique<Knock>(std::move(s));
}

}  // namespace kc
