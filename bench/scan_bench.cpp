// The change scan on whole frames: every kernel, beside memcmp of the same two blocks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/picture.h"
#include "common/wire.h"
#include "server/changescan.h"
#include "tests/support/scenes.h"

namespace {

// One scan of the whole frame against the largest budget a delta may have, the block itself.
void scanframe(benchmark::State& state, ScanKernel kernel, const FramePair& pair) {
    cv::Mat canvas = pair.current.clone();
    const int64_t block = blocksize(pair.current);
    std::vector<uint8_t> records(static_cast<size_t>(block) + kPixelRecordSize);
    const ScanTarget target{pair.current.data, pair.previous.data, canvas.data, records.data(), 3};
    for (auto _ : state) {
        ScanProgress progress{block, kFrameHeaderSize};
        kernel(target, static_cast<uint32_t>(block), progress);
        benchmark::DoNotOptimize(progress);
    }
    state.SetBytesProcessed(state.iterations() * block * 2);
}

void comparememory(benchmark::State& state, const FramePair& pair) {
    const size_t block = static_cast<size_t>(blocksize(pair.current));
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memcmp(pair.current.data, pair.previous.data, block));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block) * 2);
}

const bool kRegistered = [] {
    for (const BenchSize& size : kBenchSizes) {
        for (const auto& [scene, scenename] : kScenes) {
            const FramePair pair = makepair(size, scene);
            const std::string suffix = std::string(size.name) + "/" + scenename;
            for (const NamedScanKernel& kernel : scankernels()) {
                benchmark::RegisterBenchmark(
                    ("scan/" + std::string(kernel.name) + "/" + suffix).c_str(), scanframe,
                    kernel.kernel, pair);
            }
            if (scene == Scene::kUnchanged) {
                // memcmp stops at the first difference, so only equal blocks give the full pass.
                benchmark::RegisterBenchmark(("scan/memcmp/" + std::string(size.name)).c_str(),
                                             comparememory, pair);
            }
        }
    }
    return true;
}();

}  // namespace
