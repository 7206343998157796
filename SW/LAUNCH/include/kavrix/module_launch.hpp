// What the program executables (kavrix, kavrix-scope) do before any code
// that links libKavrixIO is loaded: the library opens its log while it
// loads, and linked at load time it would create or empty KavrixIO.log in
// the user's working directory before main() could say otherwise. So each
// program is a small launcher that sets KAVRIX_LOG (empty: no log, unless
// the user gave --trace or set KAVRIX_LOG) and only then loads the program
// module, which links the library, and runs its entry point.
#pragma once

namespace kavrix {

struct ModuleLaunch {
  const char* program;         // for messages: "kavrix"
  const char* what;            // for messages: "command module"
  const char* module;          // the module's file name beside the executable
  const char* installedModule; // its path relative to the installed executable's folder
  const char* entry;           // int entry(int argc, char** argv)
  // Block SIGINT, SIGTERM and SIGHUP (stop_signal_set.hpp) before the library starts its thread, so every
  // thread leaves them to the program's own signal thread.
  bool blockStopSignals;
};

// Returns the entry point's result, or 1 when the module cannot be loaded.
int launch_module(int argc, char** argv, const ModuleLaunch& launch);

}  // namespace kavrix
