#include "hdf5_quiet.hpp"

#include <hdf5.h>

#include <mutex>

namespace kavrix::acq {

void hdf5_quiet_this_thread() {
  // HDF5's exit handler closes the files still open, and crashes on one
  // whose close already failed (a full disk): ours are closed by their
  // owners, so it has nothing to do. Only effective before any other call.
  static std::once_flag once;
  std::call_once(once, [] { H5dont_atexit(); });
  thread_local bool quiet = false;
  if (quiet) return;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  quiet = true;
}

}  // namespace kavrix::acq
