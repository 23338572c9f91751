// Throughput of loaderCrc32 over the largest built-in image next to Boost.CRC's
// crc_optimal with the same parameters (CRC-32/BZIP2).
//
//   quorvane-crc-benchmark [--summary FILE] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <boost/crc.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchmarkSummary.h"
#include "MedianReporter.h"
#include "firmware/FirmwareCatalogue.h"
#include "loader/Crc32.h"

namespace {

using BoostCrc32Bzip2 = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0xFFFFFFFF, false, false>;


// The catalogue must hold at least one entry, as the search starts from its front. On equal sizes
// the earlier entry stays.
const FirmwareImageEntry& largestImage()
{
    const FirmwareImageEntry* largest = &firmwareCatalogue.front();
    for (const FirmwareImageEntry& row : firmwareCatalogue)
        if (row.imageSize > largest->imageSize)
            largest = &row;
    return *largest;
}

std::uint32_t boostCrc(const void* data, std::size_t length)
{
    // A new object for each call starts again from the initial remainder; a reused one would carry
    // on from the previous data.
    BoostCrc32Bzip2 crc;
    crc.process_bytes(data, length);
    return crc.checksum();
}

void oursOnImage(benchmark::State& state)
{
    const FirmwareImageEntry& row = largestImage();
    // DoNotOptimize counts the result as used; otherwise the compiler could drop the call and the
    // loop would time nothing.
    for (auto _ : state)
        benchmark::DoNotOptimize(loaderCrc32(row.image, row.imageSize));
    // This total is what makes Google Benchmark report the bytes_per_second counter that main
    // reads.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * row.imageSize);
}

// The same image and loop as in oursOnImage, so that the two rates differ only by the CRC code.
void boostOnImage(benchmark::State& state)
{
    const FirmwareImageEntry& row = largestImage();
    for (auto _ : state)
        benchmark::DoNotOptimize(boostCrc(row.image, row.imageSize));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * row.imageSize);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // This has to come before runWithMedians, which fails on flags that Google Benchmark does not
    // know.
    const std::string summary = takeSummaryOption(args, "quorvane-crc-benchmark");

    const FirmwareImageEntry& row = largestImage();
    // Both must compute the same thing, or the comparison means nothing.
    if (loaderCrc32(row.image, row.imageSize) != boostCrc(row.image, row.imageSize)) {
        std::fprintf(stderr, "quorvane-crc-benchmark: loaderCrc32 and Boost.CRC disagree\n");
        return 1;
    }
    // The reporter files its medians under these names, so the lookups below must spell them the
    // same way.
    benchmark::RegisterBenchmark("loaderCrc32", oursOnImage);
    benchmark::RegisterBenchmark("boost_crc_optimal", boostOnImage);
    MedianReporter reporter;
    if (!runWithMedians(argv[0], args, reporter))
        return 2;

    // Decimal megabytes: 2.5e9 bytes per second become 2500 MB/s. A benchmark that did not run has
    // no counter, and the lookup then yields 0.
    const double ours = reporter.median("loaderCrc32").counters["bytes_per_second"] / 1e6;
    const double boost = reporter.median("boost_crc_optimal").counters["bytes_per_second"] / 1e6;
    // A filter flag may have left one of the two out; with no pair to compare, the program ends
    // normally without a summary row.
    if (ours == 0 || boost == 0)
        return 0;
    std::printf("\nCRC-32/BZIP2 over %s's image (%u bytes), medians (goal: at least Boost's throughput)\n", row.name,
                row.imageSize);
    std::printf("  loaderCrc32 %8.1f MB/s, Boost.CRC crc_optimal %8.1f MB/s, ratio %.2fx\n", ours, boost, ours / boost);
    // Higher is better here, unlike with times, so the goal is met from a ratio of 1 upwards: 900
    // against 600 MB/s gives "1.50x" and "yes". A missed goal shows only in the row, and the exit
    // code stays 0.
    appendSummaryRow(summary, {.figure = "CRC-32 throughput, " + std::to_string(row.imageSize) + "-byte image",
                               .value = ours,
                               .baseline = "Boost.CRC crc_optimal",
                               .baselineValue = boost,
                               .unit = "MB/s",
                               .goal = ">= 1.0x",
                               .met = ours >= boost});
    return 0;
}
