// vorda-fake-github: the fake GitHub API as a program of its own.
// See fake_github.hpp for the options and what it serves.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>

#include "fakes/fake_github.hpp"

int main(int argc, char** argv) {
    // Blocked before the server's threads start, so that only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    vorda::fakes::FakeGithub fake;
    int port = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--port" && i + 1 < argc) {
                port = std::atoi(argv[++i]);
            } else if (a == "--json" && i + 1 < argc) {
                std::ifstream f(argv[++i]);
                std::stringstream ss;
                ss << f.rdbuf();
                fake.load_json(ss.str());
            } else {
                std::fprintf(stderr, "Usage: vorda-fake-github [--port N] [--json FILE]\n");
                return 2;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorda-fake-github: %s\n", e.what());
        return 1;
    }
    if (!fake.start(port)) {
        std::fprintf(stderr, "vorda-fake-github: cannot listen\n");
        return 1;
    }
    std::printf("%s\n", fake.url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    fake.stop();
    return 0;
}
