// Loads a library by bare name with the default search order, as any code
// of a process does that has not restricted it:
//   dll_loader NAME   exit status 0 when it loaded, 1 when not
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  return LoadLibraryW(argv[1]) ? 0 : 1;
}
