// The channel's cost per message, with one and with several producers, and the log filter's
// cost for an event that is dropped (the common case in hot loops).
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/channel.hpp"
#include "base/log.hpp"

namespace {

void BM_ChannelSendRecv(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 10000;
  for (auto _ : state) {
    auto [tx, rx] = qm::channel<int>();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([tx = tx] {
        for (int i = 0; i < kPerProducer; ++i) (void)tx.send(i);
      });
    }
    { auto dropped = std::move(tx); }
    long sum = 0;
    while (auto v = rx.recv()) sum += *v;
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
}
BENCHMARK(BM_ChannelSendRecv)->Arg(1)->Arg(4)->UseRealTime();

void BM_LogFilterDropped(benchmark::State& state) {
  const auto filter = qm::log::Filter::default_filter();
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled(qm::log::Level::Debug, "qm_render::streaming::world"));
  }
}
BENCHMARK(BM_LogFilterDropped);

}  // namespace
