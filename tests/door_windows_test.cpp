// The door's objects on Windows: in the session's namespace, owned by the
// user and allowing the user alone.
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kc
