// The native test program's main: every test is judged on the premise its fakes kept
// (premise.hpp), without the test asking, whether it passed or failed. After each test it says
// whether the premise held (its verdict is the kit's: a failure fails at once, with the moments)
// or missed (the machine ran the fake or the test's steps off their schedule: the run says
// nothing of the kit, pass or fail). A test whose premise missed is made again, each time in a new
// process of this program that runs that test alone (so it works alike when ctest runs one test
// per process and when the program runs whole), until a run keeps its premise, kRuns runs in all:
// the verdict is that run's, a pass or a failure naming the rule, and when no run kept the
// premise it fails naming the premise. A test that made its own tries again (made_again.hpp) and
// kept the premise in none fails naming it without more runs.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "premise.hpp"

extern char** environ;

namespace {

using kx::test::PremiseRecord;

// Set in the process that makes a test again: it reports how its run went, and makes nothing
// again itself.
constexpr char kMadeAgainVariable[] = "KX_MADE_AGAIN";

// How a run that makes one test again ends.
enum RunEnd : int { kPassed = 0, kRuleBroken = 1, kPremiseMissed = 3 };

std::string full_name(const testing::TestInfo& test) {
    return std::string(test.test_suite_name()) + "." + test.name();
}

void print_lines(const char* head, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) std::printf("    %s%s\n", head, line.c_str());
}

class PremiseJudge : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { PremiseRecord::running().begin_test(); }

    void OnTestEnd(const testing::TestInfo& test) override {
        const PremiseRecord& record = PremiseRecord::running();
        const std::vector<std::string> misses = record.misses();
        const std::string name = full_name(test);
        if (!test.result()->Failed()) {
            if (misses.empty() || test.result()->Skipped()) return;
            std::printf(
                "[ PREMISE  ] %s: passed, but the premise missed, so the pass says nothing of the "
                "kit:\n",
                name.c_str());
            print_lines("missed: ", misses);
            premise_missed_.insert(name);
            std::fflush(stdout);
            return;
        }
        if (misses.empty()) {
            std::printf(
                "[ PREMISE  ] %s: the premise held (no fake or timed step missed its schedule): "
                "the failure is the kit's\n",
                name.c_str());
            rule_broken_.insert(name);
        } else if (record.spent()) {
            std::printf(
                "[ PREMISE  ] %s: FAILED: its premise missed in each of the tries it made itself: "
                "the machine kept none on its schedule, nothing is known of the kit:\n",
                name.c_str());
            print_lines("missed: ", misses);
            tries_spent_.insert(name);
        } else {
            std::printf(
                "[ PREMISE  ] %s: the premise missed, so the verdict says nothing of the kit:\n",
                name.c_str());
            print_lines("missed: ", misses);
            premise_missed_.insert(name);
        }
        print_lines("", record.all_moments());
        std::fflush(stdout);
    }

    const std::set<std::string>& rule_broken() const { return rule_broken_; }
    const std::set<std::string>& premise_missed() const { return premise_missed_; }
    const std::set<std::string>& tries_spent() const { return tries_spent_; }

private:
    std::set<std::string> rule_broken_;
    std::set<std::string> premise_missed_;
    std::set<std::string> tries_spent_;
};

// Runs `name` alone in a new process of this program; how it ended.
int run_again(const std::string& name) {
    std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=" + name, "--gtest_repeat=1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{std::string(kMadeAgainVariable) + "=1"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind(std::string(kMadeAgainVariable) + "=", 0) != 0) {
            env_text.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return kRuleBroken;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (!WIFEXITED(status)) return kRuleBroken;
    return WEXITSTATUS(status);
}

// How many times a test whose premise missed runs at most, the first run included: a loaded
// machine misses a short span's premise now and then, and a run costs only the test's own time.
constexpr int kRuns = 8;

// Makes each test whose premise missed again; whether every one of them passed at last.
bool made_again(const std::set<std::string>& names) {
    bool all_passed = true;
    for (const std::string& name : names) {
        bool settled = false;
        for (int run = 2; run <= kRuns && !settled; ++run) {
            std::printf("[ MADE AGAIN ] %s: run %d of %d\n", name.c_str(), run, kRuns);
            std::fflush(stdout);
            const int end = run_again(name);
            if (end == kPassed) {
                std::printf("[ MADE AGAIN ] %s: passed on run %d, its premise kept\n", name.c_str(),
                            run);
                settled = true;
            } else if (end != kPremiseMissed) {
                std::printf("[ MADE AGAIN ] %s: FAILED on run %d with its premise held\n",
                            name.c_str(), run);
                settled = true;
                all_passed = false;
            }
        }
        if (!settled) {
            std::printf(
                "[ MADE AGAIN ] %s: FAILED: its premise missed in every one of %d runs: the "
                "machine kept no run on its schedule, nothing is known of the kit\n",
                name.c_str(), kRuns);
            all_passed = false;
        }
        std::fflush(stdout);
    }
    return all_passed;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    auto* judge = new PremiseJudge;  // the listeners' list owns it
    testing::UnitTest::GetInstance()->listeners().Append(judge);
    const int result = RUN_ALL_TESTS();
    if (result == 0 && judge->premise_missed().empty()) return 0;
    if (std::getenv(kMadeAgainVariable) != nullptr) {
        if (!judge->rule_broken().empty()) return kRuleBroken;
        const bool missed = !judge->premise_missed().empty() || !judge->tries_spent().empty();
        return missed ? kPremiseMissed : result;
    }
    // Those whose premise missed are made again even where another test broke a rule, so that
    // the run says of each whether it is the kit's.
    const bool missed_passed = made_again(judge->premise_missed());
    if (!judge->rule_broken().empty() || !judge->tries_spent().empty() || !missed_passed) {
        return kRuleBroken;
    }
    // A failure outside any test (a global set-up's) is no test's to make again.
    return testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? result : 0;
}
