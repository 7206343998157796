// HDF5 prints its error stack on stderr by default, and that setting is
// per thread: every thread that calls HDF5 calls this first.
#pragma once

namespace kavrix::acq {

// Turns HDF5's automatic error printing off on the calling thread (once per
// thread; cheap afterwards). Failures then become our own messages. The
// first call of the process also keeps HDF5 from installing its exit
// handler (see the .cpp).
void hdf5_quiet_this_thread();

}  // namespace kavrix::acq
