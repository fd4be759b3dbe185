// A run of ses_probe as session 0's program on the harness's terminal, with
// its own directory for the report, logs and go-ahead files.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/harness.h"
#include "tests/read_file.h"

namespace server_test {

using namespace std::chrono_literals;

// A probe run: its own directory for the report and the go-ahead files.
struct probe {
    std::string dir;
    harness::terminal t;

    probe() {
        char tmpl[] = "/tmp/ses_probe_XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~probe() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    std::string Log() const { return dir + "/log"; }
    std::string Path(const std::string& name) const { return dir + "/" + name; }
    bool Start(std::vector<std::string> cmds, int rows = 24, int cols = 80,
               std::vector<std::pair<std::string, std::string>> env = {}) {
        std::vector<std::string> argv = {SES_PROBE_PATH, "log " + Log()};
        for (auto& c : cmds) argv.push_back(c);
        env.insert(env.begin(), {{"KORU_INSTANCE", harness::Unique_Instance()}, {"PS1", "probe$ "}, {"ENV", ""}});
        return t.Start(argv, rows, cols, env);
    }
    std::string Report() const { return tests::Read_File(Log()); }
    // Waits until the report holds the line.
    ::testing::AssertionResult Reported(const std::string& line,
                                        std::chrono::milliseconds timeout = harness::WAIT_LIMIT) {
        if (t.Wait_For([&] { return Report().find(line + "\n") != std::string::npos; }, timeout))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "not reported: " << line << "\nreport:\n"
                                             << Report() << "\n"
                                             << t.Dump();
    }
    void Go(const std::string& name) { std::ofstream(Path(name)) << "go"; }
};

}  // namespace server_test
