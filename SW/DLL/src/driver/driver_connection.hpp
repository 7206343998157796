// One open board: a connection to the driver's socket on which the board's
// interface path was opened. Requests on one connection are serialised by
// the connection's own lock; nothing is shared across boards. The one
// exception is the FIFO run wait: any other call on the connection first
// ends a wait in progress (a Wake frame), so no call waits out its time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kavrix::lib {

// Windows' ERROR_ACCESS_DENIED: the driver's socket belongs to another user.
inline constexpr uint32_t kErrAccessDenied = 5;

// The driver's socket in this process's runtime directory; empty when the
// directory was refused.
std::string driver_socket_path();

class DriverConnection {
  struct Key {};  // only open() constructs a connection

 public:
  struct OpenResult {
    uint32_t status;  // kavrix::proto status: success, file not found, sharing violation, ...
    std::shared_ptr<DriverConnection> connection;  // set on success only
  };

  // Connects to the driver socket, checks that the driver runs as this user,
  // and opens the interface path with exclusive admission.
  static OpenResult open(const std::string& socketPath, std::string_view interfacePath) noexcept;

  // One control request. The output lands straight in `out` (at most
  // `outCapacity` bytes); `returned` (may be null) gets the driver's returned
  // byte count, which with an output buffer is at most the bytes delivered.
  // A reply whose output starts with a fixed prefix (the FIFO run read's
  // index) puts those `prefixLength` bytes into `prefix` and the rest into
  // `out`; its returned count is of the bytes after the prefix.
  // True on success. A frame that breaks the protocol fails the request and
  // closes the connection; every later request then fails. A driver that
  // does not answer by the driver's deadline (driver_timeout_ms) fails the
  // request and the connection, for good.
  static constexpr uint32_t kMaxReplyPrefix = 48;
  bool control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
               uint32_t* returned, void* prefix = nullptr, uint32_t prefixLength = 0) noexcept;

  // The FIFO run wait (driver_protocol.hpp): a control request whose reply
  // may come up to `timeoutMs` late, so its deadline is that plus the
  // driver's. `prefix` gets the index and the status record. A wait started
  // while another thread's wait is in progress ends that one and does not
  // wait itself (as `timeoutMs` 0), so a looping reader never keeps another
  // call out. Only a driver that has answered a wait before knows the Wake
  // frame: the first wait on a connection is preceded by one that reads
  // nothing and does not wait, which tells.
  bool fifo_wait(uint32_t minBytes, uint32_t timeoutMs, void* out, uint32_t outCapacity, uint32_t* returned,
                 void* prefix) noexcept;

  // One pipe write in progress. It holds the connection's lock from the
  // write request until the write has ended, so no other request can slip
  // between a pending write and its completion. A write still pending when
  // this object goes away is cancelled and waited for first.
  class Write {
   public:
    // status(): kStatusSuccess (ended with count()), an error code, or
    // kErrIoPending while the driver still holds the write.
    uint32_t status() const noexcept { return status_; }
    uint32_t count() const noexcept { return count_; }
    bool pending() const noexcept;

    // Waits up to `timeout` for a pending write's completion; true when the
    // write has ended (status() and count() then hold its outcome).
    bool wait_for(std::chrono::milliseconds timeout) noexcept;

    // Asks the driver to abandon a pending write; wait() then sees it end
    // (normally with kErrOperationAborted; a completion that crossed the
    // cancel keeps its own outcome).
    void cancel() noexcept;

    // Waits until a pending write has ended, at most the driver's deadline
    // (then the connection fails for good).
    void wait() noexcept;

    Write(Write&&) noexcept = default;
    Write& operator=(Write&&) = delete;
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write();

   private:
    friend class DriverConnection;
    Write(DriverConnection& connection, std::unique_lock<std::mutex> lock) noexcept
        : connection_(&connection), lock_(std::move(lock)) {}
    DriverConnection* connection_;
    std::unique_lock<std::mutex> lock_;
    uint32_t status_ = 0;
    uint32_t count_ = 0;
    bool cancelled_ = false;
  };

  // Starts a write of `length` bytes. The driver answers at once (completed
  // or failed) or leaves the write pending; see Write.
  Write write(const void* data, uint32_t length) noexcept;

  // Closes the connection now (the driver then releases the board). A
  // request in progress on another thread gets a short grace to end (a
  // board that leaves for DFU mode still answers the request that sent it
  // there); then it is woken by shutting the socket down and fails. The
  // close never waits out a request's deadline. Later requests
  // fail at once. Closing twice does nothing.
  void close() noexcept;

  // In a forked copy of the process: closes this copy's descriptor and
  // nothing else (no shutdown, which would end the original's connection;
  // no lock, which a thread of the original may have held at the fork).
  void abandon() noexcept;

  explicit DriverConnection(Key, int fd) noexcept : fd_(fd) {}
  ~DriverConnection();
  DriverConnection(const DriverConnection&) = delete;
  DriverConnection& operator=(const DriverConnection&) = delete;

 private:
  // All below run with mutex_ held.
  enum class Failure {
    Orderly,  // protocol fault, dead peer or close: let the driver see the end
    Stalled,  // the driver missed its deadline: do not wait for it again
  };
  // The request and its reply, by `deadline`; with a wake-able wait, a
  // Wake may be sent while the reply is awaited.
  enum class Wakeable { No, Yes };
  bool exchange(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
                uint32_t* returned, void* prefix, uint32_t prefixLength,
                std::chrono::steady_clock::time_point deadline, Wakeable wakeable) noexcept;
  bool send_frame(uint8_t type, const void* prefix, uint32_t prefixLength, const void* body,
                  uint32_t bodyLength, std::chrono::steady_clock::time_point deadline) noexcept;
  bool read_exact(void* buffer, size_t length, std::chrono::steady_clock::time_point deadline) noexcept;
  bool read_write_completion(uint32_t* status, uint32_t* count,
                             std::chrono::steady_clock::time_point deadline) noexcept;
  void fail_connection(Failure how) noexcept;  // closes now; later requests fail at once

  // A call's turn on the connection: mutex_ taken after ending a wait in
  // progress, if any, so the call is served soon.
  enum class Caller { Request, Wait };
  struct Turn {
    std::unique_lock<std::mutex> lock;
    bool anotherWait = false;   // another thread's wait was in progress when this call came
    bool othersQueued = false;  // calls still queue behind this one
  };
  Turn take_turn(Caller caller) noexcept;
  void wake_waiter_locked() noexcept;  // fdMutex_ held

  std::mutex mutex_;     // one request at a time
  // Held to close fd_ (so a close from outside never shuts down a reused
  // number) and around the wait state below: a Wake is sent under it, only
  // while a wait's request is on the wire and its reply not yet read, so it
  // never splits another frame.
  std::mutex fdMutex_;
  int fd_ = -1;  // -1 once the connection has closed; changed with both mutexes held
  int arrivals_ = 0;        // calls queued for mutex_ (fdMutex_)
  int waitCalls_ = 0;       // FIFO run waits between entry and return (fdMutex_)
  bool waitOnWire_ = false; // a wake-able wait awaits its reply; no Wake sent yet (fdMutex_)
  bool wakeKnown_ = false;  // the driver has answered a FIFO run wait (mutex_)
};

}  // namespace kavrix::lib
