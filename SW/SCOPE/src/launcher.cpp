// The kavrix-scope executable: sets KAVRIX_LOG, then loads the scope itself
// (kavrix-scope-app.so, which links the library) and runs it. Qt handles
// the stop signals as usual, so they stay unblocked.
#include <kavrix/module_launch.hpp>

int main(int argc, char** argv) {
  return kavrix::launch_module(argc, argv,
                               {.program = "kavrix-scope",
                                .what = "program module",
                                .module = "kavrix-scope-app.so",
                                .installedModule = KAVRIX_SCOPE_MODULE_FROM_BIN,
                                .entry = "kavrix_scope_main",
                                .blockStopSignals = false});
}
