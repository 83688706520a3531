// Replays a corpus through a fuzz target without libFuzzer: every regular
// file of each directory argument (in name order) and every file argument is
// fed once to LLVMFuzzerTestOneInput. A crash, a sanitizer report or an
// abort() in a target fails the run; so does a corpus with no file at all,
// which would otherwise pass without testing anything.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {
bool read_file(const std::filesystem::path &path, std::vector<uint8_t> *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The files an argument names, in a stable order so a failure reproduces.
std::vector<std::filesystem::path> inputs_of(const char *arg)
{
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
        for (const auto &entry : std::filesystem::directory_iterator(arg, ec))
            if (entry.is_regular_file(ec))
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
    } else {
        files.emplace_back(arg);
    }
    return files;
}
}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s corpus-dir-or-file...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    size_t count = 0;
    std::vector<uint8_t> data;
    for (int i = 1; i < argc; i++) {
        for (const auto &path : inputs_of(argv[i])) {
            if (!read_file(path, &data)) {
                fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), data.size());
            // A copy of exactly size bytes, so that ASan sees any read past the end.
            // An empty input still gets a valid pointer, as libFuzzer gives it.
            std::vector<uint8_t> exact(data);
            static const uint8_t no_bytes = 0;
            LLVMFuzzerTestOneInput(exact.empty() ? &no_bytes : exact.data(), exact.size());
            count++;
        }
    }
    if (count == 0) {
        fprintf(stderr, "no inputs found\n");
        return 1;
    }
    fprintf(stderr, "replayed %zu inputs\n", count);
    return 0;
}
