// The door's objects on Windows: in the session's namespace, owned by the
// user and allowing the user alone.
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "door.h"
#include "wintext.h"

namespace kc {
namespace {

std::vector<unsigned char> currentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  const bool ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  return std::vector<unsigned char>(static_cast<unsigned char*>(sid),
                                    static_cast<unsigned char*>(sid) + GetLengthSid(sid));
}

TEST(DoorWindows, AllowsTheUserAlone) {
  const std::string name = "kc-test-security-" + std::to_string(GetCurrentProcessId());
  std::string why;
  auto door = Door::hold(
      name, "1.0.0", [](std::string_view) { return false; }, why);
  ASSERT_TRUE(door) << why;
  const std::string path = doorPath(name);
  EXPECT_EQ(path.rfind("Local\\", 0), 0u) << path;  // the session's own namespace
  auto user = currentUser();
  ASSERT_FALSE(user.empty());

  HANDLE record = OpenFileMappingW(READ_CONTROL, FALSE, widenLossy(path).c_str());
  ASSERT_NE(record, nullptr) << GetLastError();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(record, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);  // a null DACL would allow everyone
  EXPECT_TRUE(EqualSid(owner, user.data()));
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user.data()));
  LocalFree(sd);
  CloseHandle(record);
}

// The holder's mailbox as the door lays it out: an asker that was ended
// between its steps leaves it so.
struct BoxLayout {
  char holderWord[maxDoorWord + 1];
  volatile LONG64 state;  // the asker's process << 32 | step
  DWORD forProcess;
  char askerWord[maxDoorWord + 1];
};

// A process that has ended (its handle stays open, so that its id is not
// given to another meanwhile).
HANDLE endedProcess() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_list_tests --gtest_filter=None";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  return pi.hProcess;
}

// An asker ended after it claimed the mailbox, or after it asked, never
// keeps it: the next asker is answered, and the holder does not leave for
// the ended one.
TEST(DoorWindows, AnAskerEndedBetweenItsStepsKeepsNothing) {
  struct Case {
    const char* what;
    LONG64 step;  // claimed, asked
  };
  const Case cases[] = {{"claimed", 1}, {"asked", 2}};
  HANDLE ended = endedProcess();
  ASSERT_NE(ended, nullptr) << GetLastError();
  const DWORD endedId = GetProcessId(ended);
  for (const auto& c : cases) {
    const std::string name = "kc-test-ended-" + std::string(c.what) + "-" + std::to_string(GetCurrentProcessId());
    std::string why;
    std::atomic<int> gone{0};
    auto door = Door::hold(
        name, "1.0.0", [](std::string_view asker) { return asker == "2.0.0"; }, why, [&](std::string_view) { ++gone; });
    ASSERT_TRUE(door) << why;
    // The holder's mailbox, named after the record's holder.
    const std::string path = doorPath(name);
    HANDLE record = OpenFileMappingW(FILE_MAP_READ, FALSE, widenLossy(path).c_str());
    ASSERT_NE(record, nullptr);
    auto* holder = static_cast<const volatile LONG64*>(MapViewOfFile(record, FILE_MAP_READ, 0, 0, sizeof(LONG64)));
    ASSERT_NE(holder, nullptr);
    const std::uint64_t h = std::uint64_t(*holder);
    const std::string base =
        path.substr(0, path.size() - 4) + std::to_string(h >> 32) + "." + std::to_string(h & 0xffffffffu) + "-";
    HANDLE boxSection = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, widenLossy(base + "box").c_str());
    ASSERT_NE(boxSection, nullptr);
    auto* box = static_cast<BoxLayout*>(MapViewOfFile(boxSection, FILE_MAP_WRITE, 0, 0, sizeof(BoxLayout)));
    ASSERT_NE(box, nullptr);
    std::strcpy(box->askerWord, "2.0.0");
    box->forProcess = GetCurrentProcessId();
    InterlockedExchange64(&box->state, LONG64(std::uint64_t(endedId) << 32 | std::uint64_t(c.step)));
    if (c.step == 2) {
      HANDLE knock = OpenEventW(EVENT_MODIFY_STATE, FALSE, widenLossy(base + "knock").c_str());
      ASSERT_NE(knock, nullptr);
      SetEvent(knock);
      CloseHandle(knock);
    }
    auto k = Knock::open(name, why);
    ASSERT_TRUE(k) << why;
    EXPECT_EQ(k->ask("2.0.0", std::chrono::seconds(10)), Knock::Answer::leaves) << c.what;
    door.reset();  // its thread has ended then
    EXPECT_EQ(gone.load(), 1) << c.what;
    UnmapViewOfFile(box);
    CloseHandle(boxSection);
    UnmapViewOfFile(const_cast<LONG64*>(holder));
    CloseHandle(record);
  }
  CloseHandle(ended);
}

}  // namespace
}  // namespace kc
