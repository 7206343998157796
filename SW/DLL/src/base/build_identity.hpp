// The library's build identity: the version text and the compiler's date and
// time of the build.
#pragma once

#include "base/build_version.hpp"  // kBuildVersion, made from project(VERSION)

namespace kavrix::lib {

// As the compiler gives them ("Jul 20 2023", "11:38:02"): those of the last
// compile of build_identity.cpp.
const char* build_date() noexcept;
const char* build_time() noexcept;

}  // namespace kavrix::lib
