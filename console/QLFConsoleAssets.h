// The console's pages, scripts and styles, built into the program: nothing is
// fetched from anywhere at run time.
#pragma once

#include <cstddef>
#include <string>

struct TQLFConsoleAsset {
    const char* path;  // "/app.js"
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

// The asset served at path, or null.
const TQLFConsoleAsset* QLFConsoleFindAsset(const std::string& path);
