// Runs every harness over its corpus, without fuzzing:
//   fuzz_replay CORPUS-FOLDER [HARNESS]
// CORPUS-FOLDER holds one folder per harness, named after it. Every harness
// must have a folder with at least one input, and every folder a harness. An
// input that crashes a harness ends the run, as it would a fuzzer.
#include "FuzzHarness.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::vector<std::string> entries(const std::string &folder, bool folders)
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat info;
            if (name[0] == '.' || ::stat((folder + "/" + name).c_str(), &info) != 0)
                continue;
            if (folders ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode))
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: fuzz_replay CORPUS-FOLDER [HARNESS]\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::string only = argc > 2 ? argv[2] : std::string();
    fuzz::prepare();

    int failures = 0;
    std::set<std::string> known;
    for (const fuzz::Harness &harness : fuzz::harnesses()) {
        known.insert(harness.name);
        if (!only.empty() && harness.name != only)
            continue;
        const std::string folder = root + "/" + harness.name;
        const std::vector<std::string> inputs = entries(folder, false);
        if (inputs.empty()) {
            std::fprintf(stderr, "%s: no corpus in %s\n", harness.name.c_str(), folder.c_str());
            ++failures;
            continue;
        }
        for (const std::string &input : inputs) {
            std::ifstream in(folder + "/" + input, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            harness.entry(bytes.data(), bytes.size());
        }
        std::printf("%s: %zu inputs\n", harness.name.c_str(), inputs.size());
    }
    if (!only.empty() && !known.count(only)) {
        std::fprintf(stderr, "no harness named %s\n", only.c_str());
        ++failures;
    }
    for (const std::string &folder : entries(root, true)) {
        if (!known.count(folder)) {
            std::fprintf(stderr, "%s/%s: a corpus without a harness\n", root.c_str(),
                         folder.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
