// This process's monitor thread as the exports meet it: started again in
// the child of a fork(), waited for by the calls that need the device list.
#pragma once

namespace kavrix::lib {

class MonitorThread;

// The composition root binds the monitor after it has loaded the table, and
// unbinds it (null) at unload; unbound, the two calls below do nothing.
void bind_process_monitor(MonitorThread* monitor) noexcept;

// Set in the child of a fork() (which has no copy of the parent's thread):
// the child's first call into the library starts the child's own monitor.
void mark_monitor_due() noexcept;
// Whether that start is still to come.
bool monitor_due() noexcept;

// Every export calls this first: in the child of a fork() it starts the
// child's own monitor thread (once), catching up on what it missed.
void start_monitor_if_due() noexcept;

// The open functions and the serial query call this first: waits (at most
// 2 s) until this process's monitor has registered and run the first
// enumeration, so a call right after load sees the boards already plugged
// in. Never waits on the monitor thread, nor with a private table; a wait
// that runs out logs one line and the call goes on.
void await_device_list() noexcept;

}  // namespace kavrix::lib
