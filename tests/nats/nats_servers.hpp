// Real nats-server processes for the tests: one server or a three-node
// JetStream cluster on free loopback ports, each with its store in the
// test's directory; optionally with a password, a token or TLS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli_fixture.hpp"

namespace kavrix::test {

struct ServerAuth {
  std::string user, password, token;
  std::string tlsCert, tlsKey;  // PEM files: TLS on
  std::string extra;            // more configuration, as it stands
};

class NatsServers {
 public:
  // Starts `nodes` servers (3 form one cluster) under `dir` and waits until
  // JetStream serves (a meta leader in a cluster).
  NatsServers(const std::string& dir, int nodes, const ServerAuth& auth = {});
  ~NatsServers();
  // The client URLs, comma-separated ("nats://127.0.0.1:P,..."), or with
  // another scheme and host.
  std::string urls(const std::string& scheme = "nats", const std::string& host = "127.0.0.1") const;
  std::string url(int node) const;
  void stop(int node);     // SIGTERM, waits for the exit
  void start(int node);    // again, same port and store
  bool wait_ready(int node);
  static bool available();

 private:
  std::string config(int node) const;
  std::string dir_;
  int nodes_;
  ServerAuth auth_;
  std::vector<int> ports_, clusterPorts_, httpPorts_;
  std::vector<std::unique_ptr<Child>> procs_;
  int starts_ = 0;
};

}  // namespace kavrix::test
