// A temporary directory removed with everything in it at the end of a test.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testfiles {

struct TempDir {
    std::string path;
    TempDir() {
        // /tmp unless a caller names another parent (the fuzz targets, for their scratch folder).
        const char* base = std::getenv("QF_TEST_TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qftest.XXXXXX";
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testfiles
