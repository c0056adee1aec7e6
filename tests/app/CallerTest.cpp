// The run driver: errors raised in the model phase, on the main thread or in workers, reach
// the caller of run() instead of ending the process.
#include <sstream>

#include <gtest/gtest.h>

#include "RunFixture.h"
#include "caller.h"
#include "utils/Exception.h"

namespace {

std::unique_ptr<caller> make_caller(const apptest::RunFixture& f, const std::string& threads) {
    std::vector<std::string> args = f.args(f.dir.file("out.vcf.gz"));
    args.insert(args.begin(), "vantral");
    args.push_back("--threads");
    args.push_back(threads);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return std::make_unique<caller>(static_cast<int>(argv.size()), argv.data());
}

TEST(Caller, ModelErrorReachesTheCallerFromAnyThreadCount) {
    for (const std::string threads : {"1", "4", "16"}) {
        apptest::RunFixture f;
        ::testing::internal::CaptureStdout();
        std::unique_ptr<caller> run = make_caller(f, threads);
        // A haplotype without copying states cannot keep any state.
        run->window.copy_states[3].clear();
        try {
            run->run();
            ::testing::internal::GetCapturedStdout();
            FAIL() << "no error with " << threads << " threads";
        } catch (const Exception& e) {
            ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(std::string(e.what()).rfind("Number of states after HMM threshold for target 1 (haplotype + 1), marker ", 0),
                      0u)
                << e.what();
        }
    }
}

TEST(Caller, MoreWorkersThanSamplesAndHapcopyReport) {
    apptest::RunFixture f;
    ::testing::internal::CaptureStdout();
    std::vector<std::string> args = f.args(f.dir.file("out.vcf.gz"));
    for (const std::string& a : {std::string("--threads"), std::string("9"), std::string("--ohapcopy"), f.dir.file("copy")})
        args.push_back(a);
    args.insert(args.begin(), "vantral");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    {
        caller run(static_cast<int>(argv.size()), argv.data());
        run.run();
        EXPECT_EQ(run.next_sample, 5u + 9u);  // every worker drew once past the end
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Hapcopy files written\t[" + f.dir.file("copy") + "]"), std::string::npos);
    const std::vector<std::string> lines = testsupport::read_lines(f.dir.file("copy.gz"));
    ASSERT_EQ(lines.size(), 1u + 2 * apptest::RunFixture::n_ref_samples);
    EXPECT_EQ(lines[0].rfind("ref_hap_id ref_sample_name ref_hap T0/0 T0/1 T1/0", 0), 0u);
    EXPECT_EQ(lines[1].rfind("0 R0 0 ", 0), 0u);
    EXPECT_EQ(lines[4].rfind("1 R1 1 ", 0), 0u);
    // Each haplotype copies, over all its states, the 0.22 cM that the region's 11 shared
    // markers stand for; the copy of R5 copies some of it from R5's first haplotype.
    std::vector<double> column_sums;
    for (std::size_t row = 1; row < lines.size(); ++row) {
        std::istringstream cells(lines[row]);
        std::string cell;
        std::vector<std::string> fields;
        while (cells >> cell) fields.push_back(cell);
        ASSERT_EQ(fields.size(), 3u + 10);
        column_sums.resize(10, 0.0);
        for (int t = 0; t < 10; ++t) column_sums[t] += std::stod(fields[3 + t]);
        if (row == 1 + 10) {
            EXPECT_EQ(fields[1], "R5");
            EXPECT_GT(std::stod(fields[3 + 8]), 0.0);
        }
    }
    for (const double sum : column_sums) EXPECT_NEAR(sum, 0.22, 1e-3);
}

}  // namespace
