// wire-probe: shows what a wire record decoder does with a document.
//   wire-probe decode TYPE [--path bytes|text|tree|buffered]   (document on stdin)
//   wire-probe types
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "protocol/json/reader.hpp"
#include "registry.hpp"

namespace {

int usage() {
    std::cerr << "usage: wire-probe decode TYPE [--path bytes|text|tree|buffered]\n"
                 "       wire-probe types\n";
    return 2;
}

}  // namespace

namespace wire_probe {
// A function-local static is built on the first call, so the registrars in the type files can fill
// it during static initialization, in whatever order those files are initialized. A plain global
// might not be constructed yet.
Registry& registry() {
    static Registry instance;
    return instance;
}
}  // namespace wire_probe

int main(int argc, char** argv) {
    using namespace wire_probe;
    // The call has to be qualified: inside its own initializer, `registry` already means this new
    // reference, not the function.
    const Registry& registry = wire_probe::registry();

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "types") {
        for (const auto& [name, _] : registry.all()) std::cout << name << '\n';
        return 0;
    }
    if (args.size() < 2 || args[0] != "decode") return usage();
    Path path = Path::Bytes;
    // Options are checked before the type name is looked up or stdin is read. A repeated --path is
    // accepted and the last one wins.
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] != "--path" || i + 1 == args.size()) return usage();
        const std::string& p = args[++i];
        if (p == "bytes") {
            path = Path::Bytes;
        } else if (p == "text") {
            path = Path::Text;
        } else if (p == "tree") {
            path = Path::Tree;
        } else if (p == "buffered") {
            path = Path::Buffered;
        } else {
            return usage();
        }
    }
    const Decoder* decoder = registry.find(args[1]);
    if (!decoder) {
        std::cerr << "wire-probe: unknown type " << args[1] << " (see `wire-probe types`)\n";
        return 2;
    }
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // Only the text path is checked here; the other paths pass the raw bytes on to the decoder.
    if (path == Path::Text && !protocol::json::valid_utf8(input)) {
        std::cout << "error: stream did not contain valid UTF-8\n";
        return 1;
    }
    auto result = (*decoder)(input, path);
    // Decode errors go to stdout, as results do; exit code 1 sets them apart from the 2 of a bad
    // command line.
    if (!result) {
        std::cout << "error: " << result.error() << '\n';
        return 1;
    }
    std::cout << *result << '\n';
    return 0;
}
