// The Node-API functions live in the program that loads the add-on, but an
// import library can only name a file: NODE.EXE. A copy of Node.js under
// another name, or Electron, has no NODE.EXE, and a plain import would fail
// to load with "module not found". The import is therefore delay-loaded,
// and this hook answers the loader's request for NODE.EXE with the running
// program, whatever its name.
#include <windows.h>
// windows.h first: the delay-load header uses its types.
#include <delayimp.h>

namespace {

// The thread of the first Node-API call (the JavaScript thread), once.
FARPROC WINAPI host_hook(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary || info == nullptr ||
      info->szDll == nullptr || lstrcmpiA(info->szDll, "node.exe") != 0) {
    return nullptr;
  }
  HMODULE host = GetModuleHandleW(nullptr);
  // A program that embeds Node.js as libnode.dll exports Node-API from the
  // library rather than from itself.
  if (GetProcAddress(host, "napi_module_register") == nullptr) {
    if (HMODULE library = GetModuleHandleW(L"libnode.dll")) host = library;
  }
  // The loader's hook type returns a module handle in its procedure slot
  // for this notification, as documented.
  return reinterpret_cast<FARPROC>(host);  // NOLINT
}

}  // namespace

#if defined(_MSC_VER)
// MSVC's helper reads this constant, which the helper's library leaves for
// the module to define.
extern "C" const PfnDliHook __pfnDliNotifyHook2 = host_hook;
#else
// MinGW's helper defines the variable itself, empty. It is set while the
// module's static objects are made, which is before the host can call the
// module's entry point and so before the first Node-API call.
namespace {
[[maybe_unused]] const bool kHookSet = (__pfnDliNotifyHook2 = host_hook, true);
}  // namespace
#endif
