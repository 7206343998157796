// The kavrix executable: sets KAVRIX_LOG, then loads the command itself
// (kavrix-cli.so, which links the library) and runs it. SIGINT, SIGTERM and
// SIGHUP are blocked first, for the command's signal thread.
#include <kavrix/module_launch.hpp>

int main(int argc, char** argv) {
  return kavrix::launch_module(argc, argv,
                               {.program = "kavrix",
                                .what = "command module",
                                .module = "kavrix-cli.so",
                                .installedModule = KAVRIX_CLI_MODULE_FROM_BIN,
                                .entry = "kavrix_cli_main",
                                .blockStopSignals = true});
}
