// vorda-cli-docs: writes vorda-cli's manual page and its bash, zsh and fish
// completions from the usage text that `vorda-cli help` prints. Run by the
// build; not installed.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bin/cli/args.hpp"
#include "bin/cli/usage.hpp"
#include "lib/fsutil.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vorda-cli-docs <output folder> <version> <YYYY-MM-DD>\n");
        return 2;
    }
    std::filesystem::path out = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    vorda::CliUsage usage = vorda::parse_usage_text(vorda::kUsageText);
    const std::pair<const char*, std::string> files[] = {
        {"vorda-cli.1", vorda::render_cli_man_page(usage, argv[2], argv[3])},
        {"vorda-cli.bash", vorda::render_bash_completion(usage)},
        {"_vorda-cli", vorda::render_zsh_completion(usage)},
        {"vorda-cli.fish", vorda::render_fish_completion(usage)},
    };
    for (const auto& [name, text] : files) {
        vorda::Status written = vorda::write_atomic(out / name, text, false);
        if (!written) {
            std::fprintf(stderr, "vorda-cli-docs: %s: %s\n", name, written.error().full().c_str());
            return 1;
        }
    }
    return 0;
}
