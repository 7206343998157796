// The library's build identity: the version text and the compiler's date and
// time of the build.
#pragma once

namespace kavrix::lib {

inline constexpr const char* kBuildVersion = "KavrixIO_DLL_V04";

// As the compiler gives them ("Jul 20 2023", "11:38:02"): those of the last
// compile of build_identity.cpp.
const char* build_date() noexcept;
const char* build_time() noexcept;

}  // namespace kavrix::lib
