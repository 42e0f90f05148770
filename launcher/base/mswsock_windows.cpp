// AcceptEx and GetAcceptExSockaddrs for Boost.Asio's IOCP backend, which calls
// them by name. Defining them here keeps MSWSOCK.dll out of the import table
// (it is not one of Windows' KnownDLLs, so at load time it would be searched
// for beside the executable first); the real functions come from the socket
// provider through WSAIoctl, the way Microsoft recommends.
#include <winsock2.h>

#include <mswsock.h>

#include <atomic>

namespace {

std::atomic<LPFN_ACCEPTEX> acceptEx{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> getAcceptExSockaddrs{nullptr};

template <class Fn>
Fn extension(SOCKET s, GUID id) {
  Fn fn = nullptr;
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr, nullptr) != 0)
    return nullptr;
  return fn;
}

// Both pointers of the TCP provider, asked of `s` or, without one, of a
// socket made for the question.
void lookUp(SOCKET s) {
  SOCKET own = INVALID_SOCKET;
  if (s == INVALID_SOCKET) {
    own = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (own == INVALID_SOCKET) return;
    s = own;
  }
  if (auto fn = extension<LPFN_ACCEPTEX>(s, WSAID_ACCEPTEX)) acceptEx.store(fn);
  if (auto fn = extension<LPFN_GETACCEPTEXSOCKADDRS>(s, WSAID_GETACCEPTEXSOCKADDRS)) getAcceptExSockaddrs.store(fn);
  if (own != INVALID_SOCKET) ::closesocket(own);
}

}  // namespace

extern "C" {

BOOL WINAPI AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID buffer, DWORD receiveLength, DWORD localLength,
                     DWORD remoteLength, LPDWORD received, LPOVERLAPPED overlapped) {
  LPFN_ACCEPTEX fn = acceptEx.load();
  if (!fn) {
    lookUp(listenSocket);
    fn = acceptEx.load();
  }
  if (!fn) {
    WSASetLastError(WSAEOPNOTSUPP);
    return FALSE;
  }
  return fn(listenSocket, acceptSocket, buffer, receiveLength, localLength, remoteLength, received, overlapped);
}

VOID WINAPI GetAcceptExSockaddrs(PVOID buffer, DWORD receiveLength, DWORD localLength, DWORD remoteLength,
                                 sockaddr** local, LPINT localSize, sockaddr** remote, LPINT remoteSize) {
  // Only called after an AcceptEx completed, so normally already known.
  LPFN_GETACCEPTEXSOCKADDRS fn = getAcceptExSockaddrs.load();
  if (!fn) {
    lookUp(INVALID_SOCKET);
    fn = getAcceptExSockaddrs.load();
  }
  if (!fn) {
    *local = *remote = nullptr;
    *localSize = *remoteSize = 0;
    return;
  }
  fn(buffer, receiveLength, localLength, remoteLength, local, localSize, remote, remoteSize);
}

}  // extern "C"
