/*
 * Expands one macro list of export names twice, into dlsym lookups that fill a struct of function
 * pointers and into a list of strings, so the two cannot drift apart.
 */
#include "kavrix_api.hpp"

#include <dlfcn.h>

namespace kavrix::test {

KavrixApi resolve_exports(void* library, std::vector<std::string>& missing) {
  KavrixApi api;
#define KAVRIX_TEST_RESOLVE(name)                                           \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, #name)); \
  if (api.name == nullptr) missing.emplace_back(#name);
  KAVRIX_TEST_EXPORTS(KAVRIX_TEST_RESOLVE)
#undef KAVRIX_TEST_RESOLVE
  return api;
}

std::vector<std::string> export_names() {
  std::vector<std::string> names;
#define KAVRIX_TEST_NAME(name) names.emplace_back(#name);
  KAVRIX_TEST_EXPORTS(KAVRIX_TEST_NAME)
#undef KAVRIX_TEST_NAME
  return names;
}

}  // namespace kavrix::test
