// Connecting to the cluster: credentials, TLS; the stream and the
// metadata bucket; listing the runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kavrix/acq/error.hpp"
#include "nats_internal.hpp"
#include "nats_urls.hpp"

namespace kavrix::acq::nats {

Connection::Impl::~Impl() {
  // Closed first, so that no message is still being handed to a JetStream
  // subscription while its context goes.
  if (nc) natsConnection_Close(nc);
  if (js) jsCtx_Destroy(js);
  if (nc) natsConnection_Destroy(nc);
}

}  // namespace kavrix::acq::nats::client

namespace kavrix::acq::nats::client {

namespace {

[[noreturn]] void usage(const std::string& m) { throw Error(ErrorKind::BadSetting, m); }

// Our copy of a credential: wiped when it goes, on every path. Built in
// place from a view, never from a temporary string whose buffer would stay.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) { text_.assign(text); }
  ~Secret() { ::explicit_bzero(text_.data(), text_.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  void assign(std::string_view text) {
    ::explicit_bzero(text_.data(), text_.size());
    text_.clear();
    text_.reserve(text.size());  // a fresh buffer only while empty: nothing left behind
    text_.assign(text);
  }
  bool empty() const { return text_.empty(); }
  const char* c_str() const { return text_.c_str(); }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

// Line `line` (0-based) of a credentials file, as written: only the line
// ending is removed. The file is read into memory we wipe.
void read_line(const std::string& path, const char* what, int line, Secret& out) {
  constexpr std::size_t kMax = 64 * 1024;
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
    usage(std::string("cannot read the ") + what + " file " + path);
  if (static_cast<std::size_t>(st.st_size) > kMax) usage(std::string("the ") + what + " file " + path + " is too large");
  Secret content{std::string_view()};
  std::string buf(kMax, '\0');
  std::size_t got = 0;
  for (ssize_t n; got < kMax && (n = ::read(f.fd, buf.data() + got, kMax - got)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::explicit_bzero(buf.data(), got);
      usage(std::string("cannot read the ") + what + " file " + path);
    }
    got += static_cast<std::size_t>(n);
  }
  content.assign(std::string_view(buf.data(), got));
  ::explicit_bzero(buf.data(), got);
  std::string_view rest = content.view();
  for (int i = 0;; ++i) {
    if (rest.empty()) usage(std::string("the ") + what + " file " + path + " has too few lines");
    const auto nl = rest.find('\n');
    std::string_view one = rest.substr(0, nl);
    if (i == line) {
      if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
      out.assign(one);
      return;
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
}

std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A subscription's dispatcher thread in the client ends on its own, a
// little after the subscription went; at exit it may still be on its way
// out while OpenSSL's exit handler frees the locks that thread's clean-up
// takes. Registered once the client (and, for TLS, OpenSSL) has been set
// up, so after OpenSSL's handler and run before it, this waits for the
// client's threads. Bounded: objects a program leaks at exit delay it by
// at most two seconds.
void wait_for_client_threads_at_exit(bool tls) {
  static std::once_flag plain, secure;
  std::call_once(tls ? secure : plain, [] { std::atexit([] { nats_CloseAndWait(2000); }); });
}

}  // namespace

void fail(const std::string& what, natsStatus s) {
  const char* text = nats_GetLastError(nullptr);
  std::string reason = text && *text ? text : natsStatus_GetText(s);
  throw Error(ErrorKind::Device, what + ": " + reason);
}

std::string subject(const std::string& host, const std::string& serial, const char* kind) {
  return "kavrix." + escape_token(host) + "." + escape_token(serial) + "." + kind;
}

Connection::Impl* connect(const ConnectOptions& o, int timeoutMs) {
  auto impl = std::make_unique<Connection::Impl>();
  const std::vector<std::string> urls = parse_urls(o.urls);
  impl->where = printable_urls(o.urls);
  impl->jetStream = o.jetStream.empty() ? kDefaultJetStream : o.jetStream;
  bool tls = false;
  for (const auto& u : urls) tls |= u.rfind("tls://", 0) == 0;
  if (!tls && (!o.tlsCa.empty() || !o.tlsCert.empty() || !o.tlsKey.empty()))
    usage("--tls-ca, --tls-cert and --tls-key need tls:// URLs");
  if (o.tlsCert.empty() != o.tlsKey.empty()) usage("--tls-cert and --tls-key go together");

  Secret user, password, token;
  if (!o.userFile.empty() && !o.tokenFile.empty()) usage("--user-file and --token-file exclude each other");
  if (!o.userFile.empty()) {
    read_line(o.userFile, "user", 0, user);
    read_line(o.userFile, "user", 1, password);
  } else if (!o.tokenFile.empty()) {
    read_line(o.tokenFile, "token", 0, token);
  } else if (!env("KAVRIX_NATS_TOKEN").empty()) {
    token.assign(env("KAVRIX_NATS_TOKEN"));
  } else if (!env("KAVRIX_NATS_USER").empty()) {
    user.assign(env("KAVRIX_NATS_USER"));
    password.assign(env("KAVRIX_NATS_PASSWORD"));
  }

  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) fail("cannot set up the NATS client", NATS_NO_MEMORY);
  wait_for_client_threads_at_exit(false);
  std::unique_ptr<natsOptions, Deleter<natsOptions, natsOptions_Destroy>> guard(opts);
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  natsOptions_SetTimeout(opts, timeoutMs);
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 250);
  // Publishing while disconnected must fail at once: the publisher's window
  // keeps what is unacknowledged, not the client.
  natsOptions_SetReconnectBufSize(opts, 4096);
  natsOptions_SetPingInterval(opts, 2000);
  // Replies (acknowledgements, consumers' deliveries) under a prefix of our
  // own, so that a deployment can forbid every client to publish there.
  natsOptions_SetCustomInboxPrefix(opts, kInboxPrefix);
  natsOptions_SetMaxPingsOut(opts, 2);
  if (!user.empty()) natsOptions_SetUserInfo(opts, user.c_str(), password.c_str());
  if (!token.empty()) natsOptions_SetToken(opts, token.c_str());
  if (tls) {
    if (natsOptions_SetSecure(opts, true) != NATS_OK) fail("TLS is not available in the NATS client", NATS_SSL_ERROR);
    wait_for_client_threads_at_exit(true);
    if (!o.tlsCa.empty() && natsOptions_LoadCATrustedCertificates(opts, o.tlsCa.c_str()) != NATS_OK)
      throw Error(ErrorKind::BadSetting, "cannot load the TLS CA certificates from " + o.tlsCa);
    if (!o.tlsCert.empty() && natsOptions_LoadCertificatesChain(opts, o.tlsCert.c_str(), o.tlsKey.c_str()) != NATS_OK)
      throw Error(ErrorKind::BadSetting, "cannot load the TLS certificate " + o.tlsCert + " with its key " + o.tlsKey);
    // The client checks one name for every server it fails over to: each
    // node's certificate must also name the first URL's host.
    const std::string host = certificate_host(urls.front());
    natsOptions_SetExpectedHostname(opts, host.c_str());
  }
  const natsStatus s = natsConnection_Connect(&impl->nc, opts);
  // The client's texts may quote the server; they never hold our credentials,
  // and ours are wiped from memory we own when they go, on every path.
  if (s != NATS_OK) {
    const char* t = nats_GetLastError(nullptr);
    const std::string text = t ? t : "";
    const bool authText = text.find("uthorization") != std::string::npos || text.find("uthentication") != std::string::npos;
    if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED || authText) {
      const bool had = !user.empty() || !token.empty();
      throw Error(ErrorKind::Device, "the NATS server at " + impl->where +
                                         (had ? " refused the credentials (authorization violation)"
                                              : " requires credentials: give --user-file, --token-file or "
                                                "KAVRIX_NATS_USER/KAVRIX_NATS_PASSWORD/KAVRIX_NATS_TOKEN"));
    }
    if (s == NATS_SSL_ERROR || (tls && text.find("SSL") != std::string::npos))
      throw Error(ErrorKind::Device, "the TLS handshake with " + impl->where + " failed: " +
                                         (text.empty() ? natsStatus_GetText(s) : text));
    if (s == NATS_NO_SERVER)
      throw Error(ErrorKind::Device, "no NATS server answers at " + impl->where);
    throw Error(ErrorKind::Device, "cannot connect to " + impl->where + ": " + (text.empty() ? natsStatus_GetText(s) : text));
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = timeoutMs;
  if (natsConnection_JetStream(&impl->js, impl->nc, &jo) != NATS_OK)
    throw Error(ErrorKind::Device, "cannot use JetStream at " + impl->where);
  return impl.release();
}

void disconnect(Connection::Impl* impl) noexcept { const std::unique_ptr<Connection::Impl> owned(impl); }
const std::string& connection_jet_stream(const Connection::Impl& impl) { return impl.jetStream; }
std::string connection_where(const Connection::Impl& impl) { return impl.where; }
bool connection_connected(const Connection::Impl& impl) {
  return natsConnection_Status(impl.nc) == NATS_CONN_STATUS_CONNECTED;
}
int64_t connection_max_payload(const Connection::Impl& impl) { return natsConnection_GetMaxPayload(impl.nc); }

namespace {

bool covers_kavrix(const char* subject) {
  const std::string s = subject;
  return s == ">" || s == "kavrix.>";
}

}  // namespace

void make_jet_stream(Connection& c, const JetStreamSetup& setup) {
  auto& im = c.impl();
  jsStreamInfo* raw = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&raw, im.js, im.jetStream.c_str(), nullptr, &jerr);
  StreamInfoPtr info(raw);
  if (s == NATS_OK) {
    bool covered = false;
    for (int i = 0; i < info->Config->SubjectsLen; ++i) covered |= covers_kavrix(info->Config->Subjects[i]);
    if (!covered)
      throw Error(ErrorKind::BadSetting, "the stream " + im.jetStream + " at " + im.where +
                                             " exists but does not take kavrix.>; name another with --stream");
  } else if (s == NATS_NOT_FOUND) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = im.jetStream.c_str();
    const char* subjects[] = {"kavrix.>"};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Replicas = setup.replicas;
    cfg.Storage = setup.memory ? js_MemoryStorage : js_FileStorage;
    cfg.MaxBytes = setup.maxBytes;
    cfg.MaxAge = static_cast<int64_t>(setup.maxAgeS * 1e9);
    cfg.Duplicates = int64_t{120} * 1000000000;
    cfg.Discard = js_DiscardOld;
    jsStreamInfo* made = nullptr;
    s = js_AddStream(&made, im.js, &cfg, nullptr, &jerr);
    StreamInfoPtr keep(made);
    // Another publisher may have made it at the same moment.
    if (s != NATS_OK && jerr != JSStreamNameExistErr) fail("cannot create the stream " + im.jetStream + " at " + im.where, s);
  } else {
    fail("cannot look up the stream " + im.jetStream + " at " + im.where, s);
  }
  open_bucket(c, BucketMissing::Create, setup.replicas, setup.memory ? JetStorage::Memory : JetStorage::File);
}

KvPtr open_bucket(Connection& c, BucketMissing missing, int replicas, JetStorage storage) {
  auto& im = c.impl();
  kvStore* kv = nullptr;
  natsStatus s = js_KeyValue(&kv, im.js, kMetaBucket);
  if (s == NATS_OK) return KvPtr(kv);
  if (s != NATS_NOT_FOUND || missing == BucketMissing::Refuse) {
    if (s == NATS_NOT_FOUND) throw Error(ErrorKind::NoBoard, "no run was ever published to " + im.where);
    fail(std::string("cannot open the bucket ") + kMetaBucket + " at " + im.where, s);
  }
  kvConfig kc;
  kvConfig_Init(&kc);
  kc.Bucket = kMetaBucket;
  kc.Replicas = replicas;
  kc.StorageType = storage == JetStorage::Memory ? js_MemoryStorage : js_FileStorage;
  kc.History = 1;
  s = js_CreateKeyValue(&kv, im.js, &kc);
  if (s != NATS_OK) {
    s = js_KeyValue(&kv, im.js, kMetaBucket);
    if (s != NATS_OK) fail(std::string("cannot create the bucket ") + kMetaBucket + " at " + im.where, s);
  }
  return KvPtr(kv);
}

std::vector<RunInfo> list_all_runs(Connection& c, std::vector<RefusedRun>* refused) {
  KvPtr kv = open_bucket(c, BucketMissing::Refuse);
  kvKeysList keys{};
  natsStatus s = kvStore_Keys(&keys, kv.get(), nullptr);
  std::vector<RunInfo> out;
  if (s == NATS_NOT_FOUND) return out;
  if (s != NATS_OK) fail("cannot list the runs at " + c.where(), s);
  struct KeysGuard {
    kvKeysList* k;
    ~KeysGuard() { kvKeysList_Destroy(k); }
  } guard{&keys};
  const int64_t now = realtime_ns();
  for (int i = 0; i < keys.Count; ++i) {
    kvEntry* e = nullptr;
    if (kvStore_Get(&e, kv.get(), keys.Keys[i]) != NATS_OK) continue;
    KvEntryPtr entry(e);
    const std::string_view key = keys.Keys[i];
    Decoded<RunInfo> run = decode_run(key, std::string_view(static_cast<const char*>(kvEntry_Value(e)),
                                                            static_cast<std::size_t>(std::max(0, kvEntry_ValueLen(e)))),
                                      now);
    if (run) {
      out.push_back(std::move(*run.value));
    } else if (refused) {
      RefusedRun r{std::string(key), {}, {}, {}, run.refusal};
      // The key's three parts, as far as it has them.
      const auto a = key.find('.'), b = a == std::string_view::npos ? a : key.find('.', a + 1);
      r.host = unescape_key(key.substr(0, a));
      if (a != std::string_view::npos) r.serial = unescape_key(key.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
      if (b != std::string_view::npos) r.run = std::string(key.substr(b + 1));
      refused->push_back(std::move(r));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const RunInfo& a, const RunInfo& b) { return a.meta.startNs < b.meta.startNs; });
  return out;
}

}  // namespace kavrix::acq::nats::client
