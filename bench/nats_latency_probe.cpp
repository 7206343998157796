// Latency from a block's read on the publishing host (its
// Kavrix-Read-Time-Ns header) to its arrival here, through an ordered
// consumer on kavrix.> that starts with new messages. Runs until SIGTERM or
// SIGINT, then prints: messages, median and p99 in ms.
// Usage: kavrix_nats_latency_probe URLS [STREAM]
#include <nats/nats.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URLS [STREAM]\n", argv[0]);
    return 2;
  }
  const std::string stream = argc > 2 ? argv[2] : "KAVRIX";
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, argv[1]) != NATS_OK) {
    std::fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  jsCtx* js = nullptr;
  natsConnection_JetStream(&js, nc, nullptr);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Ordered = true;
  so.Config.DeliverPolicy = js_DeliverNew;
  natsSubscription* sub = nullptr;
  if (js_SubscribeSync(&sub, js, "kavrix.*.*.data", nullptr, &so, nullptr) != NATS_OK) {
    std::fprintf(stderr, "cannot subscribe to %s\n", stream.c_str());
    return 1;
  }
  natsSubscription_SetPendingLimits(sub, -1, 512 << 20);
  std::vector<double> ms;
  while (!stop) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub, 200) != NATS_OK) continue;
    const int64_t arrived = now_ns();
    const char* t = nullptr;
    if (natsMsgHeader_Get(m, "Kavrix-Read-Time-Ns", &t) == NATS_OK && t)
      ms.push_back(static_cast<double>(arrived - std::atoll(t)) / 1e6);
    natsMsg_Destroy(m);
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("messages %zu median_ms %.2f p99_ms %.2f\n", ms.size(), at(0.5), at(0.99));
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return 0;
}
