// vorda-fake-thunderstore: the fake Thunderstore as a program of its own.
// See fake_thunderstore.hpp for the options and what it serves.
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fakes/fake_thunderstore.hpp"

int main(int argc, char** argv) {
    // Blocked before the server's threads start, so that only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    vorda::testing::FakeThunderstore fake;
    int port = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
                return argv[++i];
            };
            if (a == "--port") {
                port = std::atoi(next().c_str());
            } else if (a == "--packages") {
                fake.load_folder(next());
            } else if (a == "--json") {
                std::filesystem::path p = next();
                std::ifstream f(p);
                std::stringstream ss;
                ss << f.rdbuf();
                fake.load_json(ss.str(), p.parent_path());
            } else {
                std::fprintf(stderr, "Usage: vorda-fake-thunderstore [--port N] [--packages DIR] [--json FILE]\n");
                return 2;
            }
        }
        fake.start(port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorda-fake-thunderstore: %s\n", e.what());
        return 1;
    }
    std::printf("%s\n", fake.base_url().c_str());
    std::fflush(stdout);
    // Runs until SIGINT or SIGTERM.
    int sig = 0;
    sigwait(&set, &sig);
    fake.stop();
    return 0;
}
