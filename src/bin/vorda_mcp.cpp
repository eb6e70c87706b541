// vorda-mcp: the MCP server for AI agents, JSON-RPC 2.0 over standard input
// and output, one message per line.
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "bin/mcp/server.hpp"
#include "lib/applog.hpp"
#include "lib/migrate.hpp"
#include "lib/unique_fd.hpp"

int main(int argc, char** argv) {
    // The one option: the version, before anything touches the descriptors.
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", vorda::kLibraryNameVersion);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    // A client that closed its end must not kill the server mid-answer.
    std::signal(SIGPIPE, SIG_IGN);

    // The protocol keeps private copies of standard input and output; the
    // standard descriptors go to the null device, so nothing the library or a
    // child process prints can corrupt an answer or reach standard error, and
    // no child can read requests meant for the server.
    int in_fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    int out_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (vorda::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC)); null_fd.valid()) {
        for (int fd = 0; fd <= 2; ++fd)
            if (fd != null_fd.get()) ::dup2(null_fd.get(), fd);
        if (null_fd.get() <= 2) null_fd.release();  // it is a standard descriptor now
    }

    vorda::run_startup_migration();
    return vorda::run_mcp_server(in_fd, out_fd);
}
