#include <node_api.h>

// The exported functions arrive with the binding; until then the module
// loads and defines nothing.
extern "C" NAPI_MODULE_EXPORT napi_value
napi_register_module_v1(napi_env /*env*/, napi_value exports) {
  return exports;
}
