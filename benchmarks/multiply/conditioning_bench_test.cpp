// conditioning_bench at a small side: its record on plain data, on data with
// subnormal entries that the scaling rounds and keeps aside (fewer of them
// once zero rows of B bring their columns of A to the level of the others),
// and its refusal when more entries than the bound would be kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "common/testing/test_support.h"

namespace {

CommandResult bench(const ScratchDir& dir, const std::string& args) {
    const int workers = std::min(2, test_workers());
    return run_in_bounded(dir.path, "'" KORVANE_BINARY_DIR "/benchmarks/multiply/conditioning_bench' 256 1 " +
                                        std::to_string(workers) + " " + args, 120);
}

// The kept count of a CONDITIONING record, or -1 when the output is not one record.
long kept_of(const CommandResult& r) {
    static const std::regex record(
        "CONDITIONING n=256 workers=[12] kept=([0-9]+) transform_best=[0-9.]+ transform_median=[0-9.]+ "
        "recover_best=[0-9.]+ recover_median=[0-9.]+\n");
    std::smatch m;
    return r.status == 0 && std::regex_match(r.out, m, record) ? std::stol(m[1]) : -1;
}

}  // namespace

TEST(ConditioningBench, RecordsKeptEntriesAndRefusals) {
    const ScratchDir dir("conditioning");
    const CommandResult plain = bench(dir, "0 0");
    EXPECT_EQ(kept_of(plain), 0) << plain.out << plain.err;
    // Every 7th entry of A 1e-40, and then also every 4th row of B zero.
    const long tiny = kept_of(bench(dir, "7 0")), beside_zero_rows = kept_of(bench(dir, "7 4"));
    EXPECT_GT(tiny, 0);
    EXPECT_GT(beside_zero_rows, 0);
    EXPECT_LT(beside_zero_rows, tiny);
    // Every third entry of A tiny: more than 256·256/4 to keep.
    const CommandResult refused = bench(dir, "3 0");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(std::regex_match(refused.out,
                                 std::regex("CONDITIONING n=256 workers=[12] refused: [0-9]+ entries of A and B are "
                                            "too small to scale exactly \\(at most 16384\\)\n")))
        << refused.out;
}
