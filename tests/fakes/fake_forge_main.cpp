// vorda-fake-forge: a fake Forgejo/Gitea or GitLab server for end-to-end tests.
//
//   vorda-fake-forge --kind forgejo|gitlab [--port 0] [--seed seed.json]
//
// Prints its address ("http://127.0.0.1:PORT") on one line of standard output
// and serves until standard input is closed or the process is terminated.
//
// The seed file (also accepted, any number of times, as a POST body to
// "/__fake/seed") is a JSON object:
//   {"users": [{"login": "alice", "full_name": "Alice"}],
//    "tokens": [{"token": "t-alice", "user": "alice", "write": true, "expired": false}],
//    "orgs": [{"name": "crew", "members": {"alice": 50}, "visibility": "public"}],
//    "repos": [{"owner": "alice", "name": "pack", "private": false, "default_branch": "main",
//               "protected": false, "members": {"bob": 30}, "topics": ["x"],
//               "files": [{"path": "manifest.json", "content": "...", "message": "First"}]}],
//    "oauth_apps": [{"client_id": "...", "redirect_uris": ["http://127.0.0.1"]}],
//    "oauth_approver": "alice",
//    "access_token_lifetime": 3600,
//    "fail_next": [{"method": "PUT", "path": "/contents/", "status": 500, "body": "", "count": 1}],
//    "answer_late": [{"method": "GET", "path": "/raw/", "delay_ms": 70000, "count": 1}],
//    "trickle": [{"method": "GET", "path": "/raw/", "piece_bytes": 64, "pause_ms": 100, "count": 1}]}
// The last three are behaviour switches (FakeForge::fail_next,
// answer_late_next, trickle_next): "path" is a part of the raw request path.
// Levels are GitLab's numbers: 10 guest, 20 reporter, 30 developer,
// 40 maintainer, 50 owner. "GET /__fake/requests" answers the request log.
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fakes/fake_forge.hpp"

int main(int argc, char** argv) {
    std::string kind = "forgejo", seed;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--kind" && i + 1 < argc) kind = argv[++i];
        else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
        else if (a == "--seed" && i + 1 < argc) seed = argv[++i];
        else {
            std::cerr << "usage: vorda-fake-forge --kind forgejo|gitlab [--port N] [--seed file.json]\n";
            return 2;
        }
    }
    std::unique_ptr<vorda::fakes::FakeForge> forge;
    if (kind == "forgejo") forge = vorda::fakes::make_fake_forgejo();
    else if (kind == "gitlab") forge = vorda::fakes::make_fake_gitlab();
    else {
        std::cerr << "unknown kind: " << kind << "\n";
        return 2;
    }
    if (!seed.empty()) {
        std::ifstream f(seed);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string err;
        if (!forge->seed_from_json(ss.str(), &err)) {
            std::cerr << "bad seed: " << err << "\n";
            return 2;
        }
    }
    if (!forge->start(port)) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << forge->url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    forge->stop();
    return 0;
}
