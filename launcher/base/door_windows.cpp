// Doors on Windows: objects in the session's own namespace ("Local\"), named
// with the user's SID, owned by that user and allowing that user alone (an
// object someone else created under such a name is never used):
//   NAME-SID-door             the holder's record: its process id and
//                             generation (0 when nobody holds the door)
//   NAME-SID-PID.GEN-box      the holder's mailbox: its word, and one
//                             question at a time with its state
//   NAME-SID-PID.GEN-knock    set by an asker once its question is in the box
//   NAME-SID-PID.GEN-answer   set by the holder once it has decided
// The mailbox's state moves by interlocked exchange only: an asker claims
// the box (idle -> claimed), writes its question and asks (-> asked); the
// holder takes the question (asked -> deciding) and answers (-> left or
// stayed). An asker whose time runs out takes its question back (asked or
// deciding -> idle); a holder that wakes late then finds no question, and one
// that was deciding cannot answer and stays. The holder leaves only once its
// answer is in the box. The state names the asker's process with it, so that
// a question or claim whose asker was ended between its steps is taken back
// by the next asker (or the holder) instead of keeping the box for ever. Objects named with
// the holder's process go with that process, so a record left by one that
// ended leads nowhere.
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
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

struct View {
  void* p = nullptr;
  View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() {
    if (p) UnmapViewOfFile(p);
  }
};

struct Record {
  volatile LONG64 holder;  // PID << 32 | GEN; 0: nobody
};

enum BoxState : LONG64 { idle, claimed, asked, deciding, left, stayed };

struct Box {
  char holderWord[maxDoorWord + 1];
  volatile LONG64 state;  // the asker's process id << 32 | BoxState; 0: idle
  DWORD forProcess;
  char askerWord[maxDoorWord + 1];
};

LONG64 boxState(DWORD asker, BoxState st) { return LONG64(std::uint64_t(asker) << 32 | std::uint64_t(st)); }
BoxState stateOf(LONG64 v) { return BoxState(v & 0xff); }
DWORD askerOf(LONG64 v) { return DWORD(std::uint64_t(v) >> 32); }
LONG64 readState(Box* b) { return InterlockedCompareExchange64(&b->state, 0, 0); }
// Moves the state from `from` to `to`; false when it was not `from`.
bool move(Box* b, LONG64 from, LONG64 to) { return InterlockedCompareExchange64(&b->state, to, from) == from; }

// Whether the process `pid` has ended (one that cannot be opened for
// another reason counts as still there).
bool processEnded(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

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

// Whether an object belongs to the user: one planted by another user under
// our name is never used.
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

std::wstring objectName(const std::string& name, const std::wstring& sid, const std::wstring& what) {
  return L"Local\\" + widenLossy(name) + L"-" + sid + L"-" + what;
}

std::wstring holderName(const std::string& name, const std::wstring& sid, LONG64 holder, const wchar_t* what) {
  return objectName(name, sid,
                    std::to_wstring(std::uint64_t(holder) >> 32) + L"." +
                        std::to_wstring(std::uint64_t(holder) & 0xffffffffu) + L"-" + what);
}

// A shared section of `size` bytes, created or opened; null unless it is the user's.
HANDLE section(const std::wstring& name, DWORD size, UserOnly* create, PSID sid) {
  HANDLE h = create ? CreateFileMappingW(INVALID_HANDLE_VALUE, &create->sa, PAGE_READWRITE, 0, size, name.c_str())
                    : OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, name.c_str());
  if (!h) return nullptr;
  if ((!create || GetLastError() == ERROR_ALREADY_EXISTS) && !ownedBy(h, sid)) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

HANDLE openEvent(const std::wstring& name, PSID sid) {
  HANDLE h = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE | READ_CONTROL, FALSE, name.c_str());
  if (h && !ownedBy(h, sid)) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

void copyWord(char* to, std::string_view word) {
  std::memset(to, 0, maxDoorWord + 1);
  std::memcpy(to, word.data(), std::min(word.size(), maxDoorWord));
}

std::string readWord(const char* from) {
  std::string w(from, maxDoorWord + 1);
  w.resize(std::strlen(w.c_str()));
  return w;
}

std::atomic<LONG> generations{0};

}  // namespace

struct Door::State {
  Leave leave;
  Gone gone;
  LONG64 me = 0;
  Handle record, box, knock, answer, stop;
  View recordView, boxView;
  std::thread waiter;
  std::atomic<bool> left{false};
  Record* rec() const { return static_cast<Record*>(recordView.p); }
  Box* mail() const { return static_cast<Box*>(boxView.p); }
};

struct Knock::State {
  DoorHolder holder;
  Handle box, knock, answer, process;
  View boxView;
  Box* mail() const { return static_cast<Box*>(boxView.p); }
};

std::string doorPath(const std::string& name) {
  auto sid = userSid();
  if (sid.empty()) return {};
  return narrow(objectName(name, sidText(sid.data()), L"door"));
}

std::unique_ptr<Door> Door::hold(const std::string& name, const std::string& word, Leave leave, std::string& why,
                                 Gone gone) {
  why = "the door cannot be held";
  if (!doorWordOK(word)) return nullptr;
  auto sid = userSid();
  if (sid.empty()) return nullptr;
  const std::wstring text = sidText(sid.data());
  if (text.empty()) return nullptr;
  UserOnly security(sid);
  if (!security.ok) return nullptr;
  auto s = std::make_shared<State>();
  s->leave = std::move(leave);
  s->gone = std::move(gone);
  s->me = LONG64(std::uint64_t(GetCurrentProcessId()) << 32 | std::uint32_t(++generations));
  s->box.h = section(holderName(name, text, s->me, L"box"), sizeof(Box), &security, sid.data());
  s->knock.h = CreateEventW(&security.sa, FALSE, FALSE, holderName(name, text, s->me, L"knock").c_str());
  s->answer.h = CreateEventW(&security.sa, FALSE, FALSE, holderName(name, text, s->me, L"answer").c_str());
  s->stop.h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!s->box.h || !s->knock.h || !s->answer.h || !s->stop.h) return nullptr;
  s->record.h = section(objectName(name, text, L"door"), sizeof(Record), &security, sid.data());
  if (!s->record.h) {
    why = "its record is not this user's";
    return nullptr;
  }
  s->boxView.p = MapViewOfFile(s->box.h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Box));
  s->recordView.p = MapViewOfFile(s->record.h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Record));
  if (!s->boxView.p || !s->recordView.p) return nullptr;
  copyWord(s->mail()->holderWord, word);
  InterlockedExchange64(&s->mail()->state, idle);
  try {
    s->waiter = std::thread([s] {
      for (;;) {
        HANDLE w[2] = {s->knock.h, s->stop.h};
        if (WaitForMultipleObjects(2, w, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        Box* b = s->mail();
        // A knock whose question was taken back is no knock.
        const LONG64 question = readState(b);
        const DWORD by = askerOf(question);
        if (stateOf(question) != asked || !move(b, question, boxState(by, deciding))) continue;
        const LONG64 taken = boxState(by, deciding);
        const std::string asker = readWord(const_cast<const char*>(b->askerWord));
        if (b->forProcess != GetCurrentProcessId() || !doorWordOK(asker)) {
          (void)move(b, taken, idle);
          continue;
        }
        // An asker that gave up while this holder decided has taken the
        // box back: it is not answered, and the holder stays.
        if (!s->leave(asker)) {
          if (move(b, taken, boxState(by, stayed))) SetEvent(s->answer.h);
          continue;
        }
        // One that was ended since it asked hears nothing either.
        if (processEnded(by)) {
          (void)move(b, taken, idle);
          continue;
        }
        if (!move(b, taken, boxState(by, left))) continue;
        // Leaving: the record goes before the asker acts on the answer, so
        // that the next holder's record is never taken away.
        InterlockedCompareExchange64(&s->rec()->holder, 0, s->me);
        s->left = true;
        SetEvent(s->answer.h);
        if (s->gone) s->gone(asker);
        return;
      }
    });
  } catch (...) {
    return nullptr;
  }
  InterlockedExchange64(&s->rec()->holder, s->me);
  return std::unique_ptr<Door>(new Door(std::move(s)));
}

Door::~Door() {
  if (!state_) return;
  if (!state_->left) InterlockedCompareExchange64(&state_->rec()->holder, 0, state_->me);
  SetEvent(state_->stop.h);
  if (state_->waiter.joinable()) state_->waiter.join();
}

Knock::Knock(std::unique_ptr<State> s) : state_(std::move(s)) {}

Knock::~Knock() = default;

const DoorHolder& Knock::holder() const { return state_->holder; }

std::unique_ptr<Knock> Knock::open(const std::string& name, std::string& why) {
  auto sid = userSid();
  const std::wstring text = sid.empty() ? std::wstring() : sidText(sid.data());
  if (text.empty()) {
    why = "the user could not be told";
    return nullptr;
  }
  why = "it has no door";
  Handle record(section(objectName(name, text, L"door"), sizeof(Record), nullptr, sid.data()));
  if (!record.h) {
    if (GetLastError() == ERROR_ACCESS_DENIED) why = "its door is not this user's";
    return nullptr;
  }
  View rv;
  rv.p = MapViewOfFile(record.h, FILE_MAP_READ, 0, 0, sizeof(Record));
  if (!rv.p) return nullptr;
  // An aligned 64-bit read is whole; the view is read-only.
  const LONG64 holder = static_cast<const Record*>(rv.p)->holder;
  if (!holder) return nullptr;
  auto s = std::make_unique<State>();
  s->box.h = section(holderName(name, text, holder, L"box"), sizeof(Box), nullptr, sid.data());
  s->knock.h = openEvent(holderName(name, text, holder, L"knock"), sid.data());
  s->answer.h = openEvent(holderName(name, text, holder, L"answer"), sid.data());
  const DWORD pid = DWORD(std::uint64_t(holder) >> 32);
  s->process.h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!s->box.h || !s->knock.h || !s->answer.h || !s->process.h) return nullptr;
  s->boxView.p = MapViewOfFile(s->box.h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Box));
  if (!s->boxView.p) return nullptr;
  s->holder.process = pid;
  s->holder.word = readWord(const_cast<const char*>(s->mail()->holderWord));
  if (!doorWordOK(s->holder.word)) {
    why = "its door did not say who holds it";
    return nullptr;
  }
  return std::make_unique<Knock>(std::move(s));
}

Knock::Answer Knock::ask(std::string_view word, std::chrono::milliseconds limit) {
  if (!doorWordOK(word)) return Answer::none;
  Box* b = state_->mail();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return DWORD(std::max<std::int64_t>(0, ms.count()));
  };
  // One question at a time: another asker's is answered within its limit.
  // A refusal that its asker no longer waited for leaves the box free too,
  // and so does a claim or question of an asker that has ended.
  const DWORD me = GetCurrentProcessId();
  for (;;) {
    const LONG64 v = readState(b);
    const BoxState st = stateOf(v);
    if ((st == idle || st == stayed) && move(b, v, boxState(me, claimed))) break;
    if (st == BoxState::left) return Answer::none;
    if (st != idle && st != stayed && askerOf(v) != me && processEnded(askerOf(v))) {
      (void)move(b, v, idle);
      continue;
    }
    if (left() == 0) return Answer::none;
    Sleep(5);
  }
  ResetEvent(state_->answer.h);
  copyWord(b->askerWord, word);
  b->forProcess = DWORD(state_->holder.process);
  if (!move(b, boxState(me, claimed), boxState(me, asked))) return Answer::none;
  SetEvent(state_->knock.h);
  for (;;) {
    (void)WaitForSingleObject(state_->answer.h, std::min<DWORD>(left(), 50));
    const LONG64 now = readState(b);
    if (now == boxState(me, BoxState::left)) return Answer::leaves;
    if (now == boxState(me, stayed)) {
      (void)move(b, now, idle);
      return Answer::stays;
    }
    // The question is gone (the holder found it void): no answer comes.
    if (askerOf(now) != me || stateOf(now) == idle) return Answer::none;
    if (left() > 0) continue;
    // Out of time: a question not yet answered is taken back, whether the
    // holder took it or not (one that was deciding then stays).
    if (move(b, boxState(me, asked), idle) || move(b, boxState(me, deciding), idle)) return Answer::none;
    // The holder answered just now.
    const LONG64 then = readState(b);
    if (then == boxState(me, BoxState::left)) return Answer::leaves;
    if (then == boxState(me, stayed)) (void)move(b, then, idle);
    return Answer::none;
  }
}

bool Knock::waitGone(std::chrono::milliseconds limit) {
  return WaitForSingleObject(state_->process.h, DWORD(std::max<std::int64_t>(0, limit.count()))) == WAIT_OBJECT_0;
}

}  // namespace kc
