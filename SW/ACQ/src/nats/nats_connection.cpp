// Connecting to the cluster: URLs, credentials, TLS; the stream and the
// metadata bucket; names and the metadata's JSON form.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "kavrix/acq/error.hpp"
#include "nats_internal.hpp"

namespace kavrix::acq::nats {

namespace {

[[noreturn]] void usage(const std::string& m) { throw Error(ErrorKind::BadSetting, m); }

struct Url {
  std::string scheme, host, port, userInfo;
};

Url split_url(const std::string& u) {
  Url r;
  std::string rest = u;
  const auto sep = rest.find("://");
  if (sep != std::string::npos) {
    r.scheme = rest.substr(0, sep);
    rest = rest.substr(sep + 3);
  } else {
    r.scheme = "nats";
  }
  const auto at = rest.rfind('@');
  if (at != std::string::npos) {
    r.userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const auto colon = rest.rfind(':');
  if (colon != std::string::npos && rest.find(']') == std::string::npos) {
    r.host = rest.substr(0, colon);
    r.port = rest.substr(colon + 1);
  } else {
    r.host = rest;
    r.port = "4222";
  }
  return r;
}

std::string printable(const Url& u) { return u.scheme + "://" + u.host + ":" + u.port; }

std::string first_line(const std::string& path, const char* what, int line = 0) {
  std::ifstream in(path);
  if (!in) usage(std::string("cannot read the ") + what + " file " + path);
  std::string s;
  for (int i = 0; i <= line; ++i)
    if (!std::getline(in, s)) usage(std::string("the ") + what + " file " + path + " has too few lines");
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool hexdigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string escape(std::string_view text, char mark) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += mark;
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string unescape(std::string_view t, char mark) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == mark && i + 2 < t.size() && hexdigit(t[i + 1]) && hexdigit(t[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(t.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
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

std::vector<std::string> parse_urls(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto comma = text.find(',', pos);
    const std::string one = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (one.empty()) usage("--to/--from: an empty URL in \"" + printable_urls(text) + "\"");
    const Url u = split_url(one);
    if (!u.userInfo.empty())
      usage("the URL " + printable(u) +
            " holds user information; give credentials with --user-file, --token-file or KAVRIX_NATS_USER/"
            "KAVRIX_NATS_PASSWORD/KAVRIX_NATS_TOKEN");
    if (u.scheme != "nats" && u.scheme != "tls")
      usage("the URL " + printable(u) + " is neither nats:// nor tls://");
    if (u.host.empty()) usage("the URL " + printable(u) + " names no host");
    char* end = nullptr;
    const long port = std::strtol(u.port.c_str(), &end, 10);
    if (u.port.empty() || *end != 0 || port < 1 || port > 65535)
      usage("the URL " + printable(u) + " has no valid port");
    out.push_back(printable(u));
  }
  return out;
}

std::string printable_urls(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto comma = text.find(',', pos);
    const std::string one = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (!out.empty()) out += ',';
    if (!one.empty()) out += printable(split_url(one));
  }
  return out;
}

std::string escape_token(std::string_view text) { return escape(text, '~'); }
std::string unescape_token(std::string_view token) { return unescape(token, '~'); }
std::string escape_key(std::string_view text) { return escape(text, '='); }
std::string unescape_key(std::string_view key) { return unescape(key, '='); }

std::string new_run_id() {
  std::random_device rd;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int k = 0; k < 8; ++k) {
      out += hex[v & 15];
      v >>= 4;
    }
  }
  return out;
}

std::string short_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "host";
  std::string h = buf;
  const auto dot = h.find('.');
  if (dot != std::string::npos) h.resize(dot);
  return h.empty() ? "host" : h;
}

std::string subject(const std::string& host, const std::string& serial, const char* kind) {
  return "kavrix." + escape_token(host) + "." + escape_token(serial) + "." + kind;
}

std::string meta_key(const std::string& host, const std::string& serial, const std::string& run) {
  return escape_key(host) + "." + escape_key(serial) + "." + run;
}

Connection::Connection(const ConnectOptions& o, int timeoutMs) : impl_(std::make_unique<Impl>()) {
  const std::vector<std::string> urls = parse_urls(o.urls);
  impl_->where = printable_urls(o.urls);
  impl_->stream = o.stream.empty() ? kDefaultStream : o.stream;
  bool tls = false;
  for (const auto& u : urls) tls |= u.rfind("tls://", 0) == 0;
  if (!tls && (!o.tlsCa.empty() || !o.tlsCert.empty() || !o.tlsKey.empty()))
    usage("--tls-ca, --tls-cert and --tls-key need tls:// URLs");
  if (o.tlsCert.empty() != o.tlsKey.empty()) usage("--tls-cert and --tls-key go together");

  std::string user, password, token;
  if (!o.userFile.empty() && !o.tokenFile.empty()) usage("--user-file and --token-file exclude each other");
  if (!o.userFile.empty()) {
    user = first_line(o.userFile, "user");
    password = first_line(o.userFile, "user", 1);
  } else if (!o.tokenFile.empty()) {
    token = first_line(o.tokenFile, "token");
  } else if (!env("KAVRIX_NATS_TOKEN").empty()) {
    token = env("KAVRIX_NATS_TOKEN");
  } else if (!env("KAVRIX_NATS_USER").empty()) {
    user = env("KAVRIX_NATS_USER");
    password = env("KAVRIX_NATS_PASSWORD");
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
    const std::string host = split_url(urls.front()).host;
    natsOptions_SetExpectedHostname(opts, host.c_str());
  }
  const natsStatus s = natsConnection_Connect(&impl_->nc, opts);
  // The client's texts may quote the server; they never hold our credentials,
  // but ours are wiped from memory we own as soon as they are handed over.
  std::fill(password.begin(), password.end(), '\0');
  std::fill(token.begin(), token.end(), '\0');
  if (s != NATS_OK) {
    const char* t = nats_GetLastError(nullptr);
    const std::string text = t ? t : "";
    const bool authText = text.find("uthorization") != std::string::npos || text.find("uthentication") != std::string::npos;
    if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED || authText) {
      const bool had = !user.empty() || !token.empty();
      throw Error(ErrorKind::Device, "the NATS server at " + impl_->where +
                                         (had ? " refused the credentials (authorization violation)"
                                              : " requires credentials: give --user-file, --token-file or "
                                                "KAVRIX_NATS_USER/KAVRIX_NATS_PASSWORD/KAVRIX_NATS_TOKEN"));
    }
    if (s == NATS_SSL_ERROR || (tls && text.find("SSL") != std::string::npos))
      throw Error(ErrorKind::Device, "the TLS handshake with " + impl_->where + " failed: " +
                                         (text.empty() ? natsStatus_GetText(s) : text));
    if (s == NATS_NO_SERVER)
      throw Error(ErrorKind::Device, "no NATS server answers at " + impl_->where);
    throw Error(ErrorKind::Device, "cannot connect to " + impl_->where + ": " + (text.empty() ? natsStatus_GetText(s) : text));
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = timeoutMs;
  if (natsConnection_JetStream(&impl_->js, impl_->nc, &jo) != NATS_OK) {
    natsConnection_Destroy(impl_->nc);
    throw Error(ErrorKind::Device, "cannot use JetStream at " + impl_->where);
  }
}

Connection::~Connection() {
  // Closed first, so that no message is still being handed to a JetStream
  // subscription while its context goes.
  if (impl_->nc) natsConnection_Close(impl_->nc);
  if (impl_->js) jsCtx_Destroy(impl_->js);
  if (impl_->nc) natsConnection_Destroy(impl_->nc);
}

const std::string& Connection::stream() const { return impl_->stream; }
std::string Connection::where() const { return impl_->where; }
bool Connection::connected() const { return natsConnection_Status(impl_->nc) == NATS_CONN_STATUS_CONNECTED; }
int64_t Connection::max_payload() const { return natsConnection_GetMaxPayload(impl_->nc); }

namespace {

bool covers_kavrix(const char* subject) {
  const std::string s = subject;
  return s == ">" || s == "kavrix.>";
}

}  // namespace

void ensure_stream(Connection& c, const StreamSetup& setup) {
  auto& im = c.impl();
  jsStreamInfo* raw = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&raw, im.js, im.stream.c_str(), nullptr, &jerr);
  StreamInfoPtr info(raw);
  if (s == NATS_OK) {
    bool covered = false;
    for (int i = 0; i < info->Config->SubjectsLen; ++i) covered |= covers_kavrix(info->Config->Subjects[i]);
    if (!covered)
      throw Error(ErrorKind::BadSetting, "the stream " + im.stream + " at " + im.where +
                                             " exists but does not take kavrix.>; name another with --stream");
  } else if (s == NATS_NOT_FOUND) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = im.stream.c_str();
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
    if (s != NATS_OK && jerr != JSStreamNameExistErr) fail("cannot create the stream " + im.stream + " at " + im.where, s);
  } else {
    fail("cannot look up the stream " + im.stream + " at " + im.where, s);
  }
  open_bucket(c, true, setup.replicas, setup.memory);
}

KvPtr open_bucket(Connection& c, bool create, int replicas, bool memory) {
  auto& im = c.impl();
  kvStore* kv = nullptr;
  natsStatus s = js_KeyValue(&kv, im.js, kMetaBucket);
  if (s == NATS_OK) return KvPtr(kv);
  if (s != NATS_NOT_FOUND || !create) {
    if (s == NATS_NOT_FOUND) throw Error(ErrorKind::NoBoard, "no run was ever published to " + im.where);
    fail(std::string("cannot open the bucket ") + kMetaBucket + " at " + im.where, s);
  }
  kvConfig kc;
  kvConfig_Init(&kc);
  kc.Bucket = kMetaBucket;
  kc.Replicas = replicas;
  kc.StorageType = memory ? js_MemoryStorage : js_FileStorage;
  kc.History = 1;
  s = js_CreateKeyValue(&kv, im.js, &kc);
  if (s != NATS_OK) {
    s = js_KeyValue(&kv, im.js, kMetaBucket);
    if (s != NATS_OK) fail(std::string("cannot create the bucket ") + kMetaBucket + " at " + im.where, s);
  }
  return KvPtr(kv);
}

nlohmann::json meta_json(const BoardMeta& m, const std::string& host, const std::string& run) {
  std::string config;
  static const char* hex = "0123456789abcdef";
  for (uint8_t b : m.config) {
    config += hex[b >> 4];
    config += hex[b & 15];
  }
  return {{"host", host},
          {"serial", m.serial},
          {"run", run},
          {"first_index", m.firstIndex},
          {"rate_hz", m.rateHz},
          {"volts_per_code", m.voltsPerCode},
          {"range_v", m.rangeV},
          {"oversampling", m.oversampling},
          {"channels", m.channels},
          {"start_ns", m.startNs},
          {"library_version", m.libraryVersion},
          {"driver_version", m.driverVersion},
          {"firmware_version", m.firmwareVersion},
          {"config", config}};
}

RunInfo run_from_json(const nlohmann::json& j) {
  RunInfo r;
  r.host = j.value("host", "");
  r.serial = j.value("serial", "");
  r.run = j.value("run", "");
  BoardMeta& m = r.meta;
  m.serial = r.serial;
  m.firstIndex = j.value("first_index", uint64_t{0});
  m.rateHz = j.value("rate_hz", 0.0);
  m.voltsPerCode = j.value("volts_per_code", 0.0);
  m.rangeV = j.value("range_v", 0.0);
  m.oversampling = j.value("oversampling", 1);
  m.channels = j.value("channels", std::vector<int>{});
  m.startNs = j.value("start_ns", int64_t{0});
  m.libraryVersion = j.value("library_version", "");
  m.driverVersion = j.value("driver_version", "");
  m.firmwareVersion = j.value("firmware_version", "");
  const std::string config = j.value("config", "");
  for (std::size_t i = 0; i + 1 < config.size() && i / 2 < m.config.size(); i += 2)
    m.config[i / 2] = static_cast<uint8_t>(std::stoi(config.substr(i, 2), nullptr, 16));
  if (j.contains("end")) {
    const auto& e = j["end"];
    r.ended = true;
    r.endIndex = e.value("end_index", uint64_t{0});
    r.totals.rows = e.value("rows", uint64_t{0});
    r.totals.lost[0] = e.value("lost_fifo", uint64_t{0});
    r.totals.lost[1] = e.value("lost_recorder", uint64_t{0});
    r.totals.lost[2] = e.value("lost_transport", uint64_t{0});
  }
  return r;
}

std::vector<RunInfo> list_runs(Connection& c) {
  KvPtr kv = open_bucket(c, false);
  kvKeysList keys{};
  natsStatus s = kvStore_Keys(&keys, kv.get(), nullptr);
  std::vector<RunInfo> out;
  if (s == NATS_NOT_FOUND) return out;
  if (s != NATS_OK) fail("cannot list the runs at " + c.where(), s);
  for (int i = 0; i < keys.Count; ++i) {
    kvEntry* e = nullptr;
    if (kvStore_Get(&e, kv.get(), keys.Keys[i]) != NATS_OK) continue;
    KvEntryPtr entry(e);
    try {
      out.push_back(run_from_json(nlohmann::json::parse(kvEntry_ValueString(e))));
    } catch (const std::exception&) {
      // Not one of ours: skipped.
    }
  }
  kvKeysList_Destroy(&keys);
  std::stable_sort(out.begin(), out.end(), [](const RunInfo& a, const RunInfo& b) { return a.meta.startNs < b.meta.startNs; });
  return out;
}

}  // namespace kavrix::acq::nats
