// vorda-fake-discord: a fake Discord webhook endpoint for end-to-end tests.
//
//   vorda-fake-discord [--port 0] [--webhook ID/TOKEN]...
//
// Prints its address ("http://127.0.0.1:PORT") on one line of standard output
// and serves until standard input is closed.
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/fake_discord.hpp"

int main(int argc, char** argv) {
    vorda::fakes::FakeDiscord discord;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--webhook" && i + 1 < argc) {
            std::string w = argv[++i];
            auto slash = w.find('/');
            if (slash == std::string::npos) {
                std::cerr << "--webhook takes ID/TOKEN\n";
                return 2;
            }
            discord.add_webhook(w.substr(0, slash), w.substr(slash + 1));
        } else {
            std::cerr << "usage: vorda-fake-discord [--port N] [--webhook ID/TOKEN]...\n";
            return 2;
        }
    }
    if (!discord.start(port)) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    std::cout << discord.url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    discord.stop();
    return 0;
}
