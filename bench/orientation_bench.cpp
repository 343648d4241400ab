// Auto-orientation of large meshes: a noisy sphere of 2,000,000 triangles
// (the most the orientation accepts) gives thousands of distinct faces, the
// hard case for face clustering. Also: clustering alone, indexed and linear,
// on a smaller sphere, to show what the cluster index saves.
#include <benchmark/benchmark.h>

#include "noisy_sphere.h"
#include "renderers/face_clusters.h"
#include "renderers/orient.h"

namespace {

// Arguments: triangles, noise in thousandths of the radius, centre.
void BM_AutoOrient(benchmark::State& state) {
    renderers::Model original = bench::noisy_sphere(static_cast<int32_t>(state.range(0)),
                                                    static_cast<float>(state.range(1)) / 1000.0f,
                                                    static_cast<float>(state.range(2)));
    for (auto _ : state) {
        state.PauseTiming();
        renderers::Model model = original;
        state.ResumeTiming();
        renderers::auto_orient_model(model);
        benchmark::DoNotOptimize(model.tris.data());
    }
    state.counters["triangles"] = original.count();
}
BENCHMARK(BM_AutoOrient)
    ->Args({2'000'000, 20, 20})
    ->Args({2'000'000, 20, 0})
    ->Args({2'000'000, 0, 20})
    ->Args({100'000, 20, 20})
    ->Unit(benchmark::kMillisecond);

void BM_ClusterFaces(benchmark::State& state) {
    renderers::Model model = bench::noisy_sphere(200'000, 0.02f, 20.0f);
    auto search =
        state.range(0) == 0 ? renderers::ClusterSearch::indexed : renderers::ClusterSearch::linear;
    std::vector<renderers::FaceCluster> clusters;
    for (auto _ : state) {
        renderers::cluster_faces(model, 0.01f * 69.3f, search, clusters);
        benchmark::DoNotOptimize(clusters.data());
    }
    state.counters["clusters"] = static_cast<double>(clusters.size());
}
BENCHMARK(BM_ClusterFaces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
