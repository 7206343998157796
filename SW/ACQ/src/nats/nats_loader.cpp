// The NATS client's library, loaded on the first call that needs it, and
// the public calls that forward to it. Loaded beside this library (found
// through one of our own functions' addresses), so the build tree and an
// installed tree both work and no search path can substitute another file.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "kavrix/acq/error.hpp"
#include "nats_functions.hpp"

namespace kavrix::acq::nats {

namespace {

struct CloseLibrary {
  void operator()(void* handle) const noexcept { ::dlclose(handle); }
};

std::string library_path() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&nats_functions), &info) == 0 || info.dli_fname == nullptr)
    return kNatsLibraryFile;
  // As the loader found us (through a run path, maybe "bin/../lib/kavrix"),
  // resolved, for a message that names the file plainly.
  char resolved[PATH_MAX];
  const std::string self = ::realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? std::string(kNatsLibraryFile) : self.substr(0, slash + 1) + kNatsLibraryFile;
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw Error(ErrorKind::Device, "cannot load the NATS support " + path + ": " + why);
}

const NatsFunctions* load() {
  const std::string path = library_path();
  std::unique_ptr<void, CloseLibrary> handle(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!handle) {
    // The loader's reason names the file itself, as a rule.
    const char* why = ::dlerror();
    const std::string reason = why ? why : "unknown reason";
    if (reason.rfind(path, 0) == 0) throw Error(ErrorKind::Device, "cannot load the NATS support: " + reason);
    refuse(path, reason);
  }
  using Entry = const NatsFunctions* (*)() noexcept;
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle.get(), "kavrix_nats_entry"));
  if (entry == nullptr) refuse(path, "it has no entry point");
  const NatsFunctions* table = entry();
  if (table == nullptr || table->version != kNatsFunctionsVersion || table->size != sizeof(NatsFunctions))
    refuse(path, "it is from another build of kavrix");
  // Kept loaded for the rest of the process: the client's own threads and
  // its exit handler run its code until the process ends, and the objects
  // it made may outlive any one caller.
  static_cast<void>(handle.release());
  return table;
}

}  // namespace

const NatsFunctions& nats_functions() {
  // Made once, by the first caller, the others waiting; a load that failed
  // is tried again by the next call.
  static const NatsFunctions* const table = load();
  return *table;
}

Connection::Connection(const ConnectOptions& options, int timeoutMs)
    : impl_(nats_functions().connect(options, timeoutMs)) {}
Connection::~Connection() = default;
void Connection::ImplFree::operator()(Impl* impl) const noexcept { nats_functions().disconnect(impl); }
const std::string& Connection::jet_stream() const { return nats_functions().jet_stream(*impl_); }
std::string Connection::where() const { return nats_functions().where(*impl_); }
bool Connection::connected() const { return nats_functions().connected(*impl_); }
int64_t Connection::max_payload() const { return nats_functions().max_payload(*impl_); }

void ensure_jet_stream(Connection& c, const JetStreamSetup& setup) { nats_functions().ensure_jet_stream(c, setup); }
std::vector<RunInfo> list_runs(Connection& c, std::vector<RefusedRun>* refused) {
  return nats_functions().list_runs(c, refused);
}
ReadStart read_start(Connection& c, const RunInfo& run, double tailSeconds) {
  return nats_functions().read_start(c, run, tailSeconds);
}
ReadResult read_run(Connection& c, const RunInfo& run, Sink& sink, const ReadOptions& options) {
  return nats_functions().read_run(c, run, sink, options);
}

Publisher::Publisher(Connection& c, BoardSource& board, BoardMeta meta, const PublishOptions& options,
                     std::function<void()> onDone)
    : impl_(nats_functions().publish(c, board, std::move(meta), options, std::move(onDone))) {}
Publisher::~Publisher() = default;  // the Impl's freeing joins
void Publisher::ImplFree::operator()(Impl* impl) const noexcept { nats_functions().unpublish(impl); }
void Publisher::join() { nats_functions().join(*impl_); }
const std::string& Publisher::run() const { return nats_functions().run(*impl_); }
bool Publisher::done() const { return nats_functions().done(*impl_); }
const PublishTotals& Publisher::totals() const { return nats_functions().totals(*impl_); }
uint64_t Publisher::acknowledged() const { return nats_functions().acknowledged(*impl_); }
uint64_t Publisher::held_bytes() const { return nats_functions().held_bytes(*impl_); }

}  // namespace kavrix::acq::nats
