// The options of the commands that talk to a NATS JetStream cluster:
// publish, list --from and record --from.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "commands.hpp"
#ifdef KAVRIX_HAVE_NATS
#include "kavrix/acq/nats.hpp"
#endif

namespace kavrix::cli {

struct RemoteArgs {
  std::string to, from;
  std::string jetStream = "KAVRIX";
  std::string userFile, tokenFile, tlsCa, tlsCert, tlsKey;
  // publish
  std::string hostId;
  std::string channels;
  int replicas = 1;
  std::string storage = "file";
  std::string maxBytes = "1G";
  std::string maxAge = "24h";
  double ringSeconds = 30;
  // record --from
  std::string run;  // empty: the newest; "all": every run, one file each
};

// --stream, --user-file, --token-file, --tls-ca, --tls-cert, --tls-key.
void add_connection_options(CLI::App* sub, RemoteArgs& r);

#ifdef KAVRIX_HAVE_NATS
// How to reach URLS (--to or --from) with the connection options given.
acq::nats::ConnectOptions connect_options(const RemoteArgs& r, const std::string& urls);

int run_publish(const CommonArgs& a, const RecordArgs& rec, const RemoteArgs& r, StopSignals& signals);
int run_list_from(const CommonArgs& a, const RemoteArgs& r);
int run_record_from(const CommonArgs& a, const RecordArgs& rec, const RemoteArgs& r, StopSignals& signals);
#endif

}  // namespace kavrix::cli
