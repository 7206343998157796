/*
 * Runs a group of local nats-server processes for a test, each with its own config file, ports and
 * JetStream directory. The constructor picks the ports, writes and starts each node, then polls
 * the HTTP monitoring port until the node answers as ready. Ports and directory stay fixed for the
 * object's life, so a node that is stopped and started again comes back at the same address with
 * its store directory in place.
 */
#include "nats_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kavrix::test {

namespace {

constexpr const char* kServer = "/usr/sbin/nats-server";

// Binding with sin_port left at 0 makes the kernel choose a port, which getsockname then reads
// back. Returns 0 if either call fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The body of GET `path` from 127.0.0.1:port, or empty.
std::string http_get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  // A silent server ends the read loop after one second, so a poll in wait_ready cannot hang on
  // it.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // With HTTP/1.0 the server closes the connection after its answer, and that end of file stops
    // the read loop. The status line and headers stay in the result; wait_ready searches them for
    // "200 OK".
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

bool NatsServers::available() { return ::access(kServer, X_OK) == 0; }

NatsServers::NatsServers(const std::string& dir, int nodes, const ServerAuth& auth)
    : dir_(dir), nodes_(nodes), auth_(auth) {
  // All ports are chosen before any node starts, because each config names the cluster ports of
  // the other nodes.
  for (int i = 0; i < nodes; ++i) {
    ports_.push_back(free_port());
    clusterPorts_.push_back(free_port());
    httpPorts_.push_back(free_port());
    procs_.emplace_back();
  }
  for (int i = 0; i < nodes; ++i) start(i);
  // Waiting begins only once all nodes are started: a cluster elects a leader by majority, so the
  // first of three could not get ready alone.
  for (int i = 0; i < nodes; ++i)
    if (!wait_ready(i)) throw std::runtime_error("nats-server " + std::to_string(i) + " did not get ready");
}

NatsServers::~NatsServers() {
  for (auto& p : procs_)
    if (p) {
      p->signal(SIGTERM);
      if (p->wait(std::chrono::seconds(10)) == -2) p.reset();  // SIGKILL
    }
}

std::string NatsServers::config(int node) const {
  std::string name = "n";  // appended: GCC 12 warns falsely on "literal" + string
  name += std::to_string(node);
  std::string c = "server_name: " + name + "\nlisten: 127.0.0.1:" + std::to_string(ports_[node]) +
                  "\nhttp: 127.0.0.1:" + std::to_string(httpPorts_[node]) + "\njetstream { store_dir: \"" + dir_ +
                  "/" + name + "\" }\n";
  if (nodes_ > 1) {
    c += "cluster { name: kx\n listen: 127.0.0.1:" + std::to_string(clusterPorts_[node]) + "\n routes: [";
    // Node 1 of three gets routes to nodes 0 and 2.
    for (int i = 0; i < nodes_; ++i)
      if (i != node) c += "\n  nats-route://127.0.0.1:" + std::to_string(clusterPorts_[i]);
    c += "\n ] }\n";
  }
  if (!auth_.user.empty()) c += "authorization { user: \"" + auth_.user + "\", password: \"" + auth_.password + "\" }\n";
  if (!auth_.token.empty()) c += "authorization { token: \"" + auth_.token + "\" }\n";
  if (!auth_.tlsCert.empty()) c += "tls { cert_file: \"" + auth_.tlsCert + "\", key_file: \"" + auth_.tlsKey + "\" }\n";
  c += auth_.extra;
  return c;
}

void NatsServers::start(int node) {
  const std::string path = dir_ + "/n" + std::to_string(node) + ".conf";
  std::ofstream(path) << config(node);
  // The start counter is shared by all nodes, so a restarted node's process gets a new name.
  procs_[node] = std::make_unique<Child>(std::vector<std::string>{kServer, "-c", path}, dir_,
                                         "nats" + std::to_string(node) + "-" + std::to_string(++starts_));
}

// The node must be running. The emptied slot makes the destructor pass over it.
void NatsServers::stop(int node) {
  procs_[node]->signal(SIGTERM);
  procs_[node]->wait(std::chrono::seconds(20));
  procs_[node].reset();
}

// While the server is not yet listening, http_get returns an empty string, which counts as not
// ready and is retried.
bool NatsServers::wait_ready(int node) {
  return eventually(
      [&] {
        if (nodes_ == 1) return http_get(httpPorts_[node], "/healthz").find("200 OK") != std::string::npos;
        const std::string jsz = http_get(httpPorts_[node], "/jsz");
        return jsz.find("\"leader\": \"") != std::string::npos;
      },
      // A cluster's first election can take long on a loaded machine.
      std::chrono::seconds(nodes_ == 1 ? 30 : 90));
}

std::string NatsServers::url(int node) const { return "nats://127.0.0.1:" + std::to_string(ports_[node]); }

// Stopped nodes are listed too, so clients can be given addresses to fail over from.
std::string NatsServers::urls(const std::string& scheme, const std::string& host) const {
  std::string out;
  for (int p : ports_) {
    if (!out.empty()) out += ',';
    out += scheme + "://" + host + ":" + std::to_string(p);
  }
  return out;
}

}  // namespace kavrix::test
