// Timing of a data shard's work in a fit on every row, without the cluster:
// one shard holding every row answers the driver in the same process, and
// the seconds of each kind of message (the gradients of a round, the roots,
// one depth of the trees) and of coding the rows are printed.
//
// Build (after the C++ tests' build in build/cpp-tests):
//   g++ -O2 -g -std=c++17 -ffp-contract=off -I cpp -I tests/cpp -isystem /usr/include/eigen3 \
//       benchmarks/shard_kernels.cpp build/cpp-tests/libquarvo_core.a -lpthread -o build/shard_kernels
// Run: build/shard_kernels [rows] [rounds] [depth]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "distributed/data_shard.hpp"
#include "distributed/distributed_fit.hpp"
#include "fixtures.hpp"

using namespace quarvo;

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const int depth = argc > 3 ? std::atoi(argv[3]) : 6;
    const Eigen::MatrixXd X = (fixtures::random_uniform(n, 10, 1).array() + 1.0) * 0.5;
    const Eigen::MatrixXd noise = fixtures::random_normal(n, 1, 2);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        y[i] = 10 * std::sin(M_PI * X(i, 0) * X(i, 1)) + 20 * (X(i, 2) - 0.5) * (X(i, 2) - 0.5) + 10 * X(i, 3) +
               5 * X(i, 4) + noise(i, 0);
    }
    QuarvoConfig cfg;
    cfg.n_rounds = rounds;
    cfg.max_depth = depth;
    cfg.learning_rate = 0.1;
    cfg.n_bins = 255;
    cfg.d_geom_threshold = 10;
    cfg.early_stopping = false;
    using clock = std::chrono::steady_clock;
    const auto seconds = [](clock::time_point a) { return std::chrono::duration<double>(clock::now() - a).count(); };
    vorrel::Binner bins;
    configure_distributed_binner(bins, 1);
    auto t = clock::now();
    bins.fit(X.topRows(std::min(n, 250000)), cfg.n_bins);
    std::printf("bins on %d rows: %.3f s\n", std::min(n, 250000), seconds(t));
    DistributedFit driver(cfg, false, 1, bins);
    t = clock::now();
    DataShard shard(cfg, false, 1, driver.shard_binner(), X, y, nullptr, 0);
    std::printf("coding %d rows: %.3f s\n", n, seconds(t));
    std::map<std::string, double> spent;
    double driver_seconds = 0.0;
    std::string message = driver.next({});
    while (!message.empty()) {
        const char* kinds[] = {"", "summary", "totals", "round", "level", "losses"};
        std::string kind = kinds[static_cast<int>(message[0])];
        if (kind == "level") kind += message[1] ? " (root)" : " (depth)";
        t = clock::now();
        const std::string reply = shard.handle(message);
        spent[kind] += seconds(t);
        t = clock::now();
        message = driver.next({reply});
        driver_seconds += seconds(t);
    }
    for (const auto& [kind, s] : spent) std::printf("%-14s %.3f s\n", kind.c_str(), s);
    std::printf("driver         %.3f s\n", driver_seconds);
}
