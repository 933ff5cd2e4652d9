// SPDX-License-Identifier: MIT
// Replays fuzz inputs (files, or every file of the folders given) through
// the fuzz target, for builds without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each path given is read whole into memory and handed to the fuzz target in one call; main adds
// up what replay returns, and that total decides the exit code.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
int replay(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 1;
}
}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st {};
        // A path that cannot be examined ends the run at once, leaving later arguments unreplayed.
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            count += replay(argv[i]);
            continue;
        }
        DIR* dir = opendir(argv[i]);
        while (dirent* e = readdir(dir)) {
            // Skipping names that start with a dot drops the "." and ".." entries, and hidden
            // files too.
            if (e->d_name[0] != '.') count += replay(std::string(argv[i]) + "/" + e->d_name);
        }
        closedir(dir);
    }
    std::printf("replayed %d inputs\n", count);
    // A run that replayed nothing fails, so an empty folder gives 1.
    return count > 0 ? 0 : 1;
}
