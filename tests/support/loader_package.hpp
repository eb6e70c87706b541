// The mod loader's package as the fake Thunderstore serves it: a record of
// the listing with its one version's files (the layout the real package
// ships, with placeholder contents).
#pragma once

#include <string>

namespace vorda::test {

inline std::string loader_package_json() {
    return R"({"namespace": "BepInEx", "name": "BepInExPack", "description": "The loader",
      "versions": [{"version_number": "5.4.2100", "files": {
        "manifest.json": "{\"name\":\"BepInExPack\",\"version_number\":\"5.4.2100\",\"dependencies\":[]}",
        "BepInExPack/winhttp.dll": "doorstop",
        "BepInExPack/doorstop_config.ini": "[General]\nenabled = true\n",
        "BepInExPack/.doorstop_version": "4.3.0",
        "BepInExPack/BepInEx/core/BepInEx.dll": "core dll",
        "BepInExPack/BepInEx/core/BepInEx.Preloader.dll": "preloader"}}]})";
}

}  // namespace vorda::test
