// The include graph runs downward only: each folder includes only the
// folders beneath it, and inside fs/ each module includes only the modules
// listed before it in the layer map at the top of fs/image.h, so that the
// map a reader is sent to is the order the code keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fsys = std::filesystem;

const fsys::path kRoot = KORVEL_SOURCE_DIR;

std::string read_text(const fsys::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The project's own includes of a file: "fs/image.h" and the like.
std::vector<std::string> includes_of(const fsys::path& p) {
    static const std::regex kInclude(R"re(^#include "([a-z_]+/[a-z_]+\.h)")re");
    std::vector<std::string> out;
    std::istringstream lines(read_text(p));
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, kInclude)) out.push_back(m[1]);
    return out;
}

std::vector<fsys::path> sources_in(const std::string& folder) {
    std::vector<fsys::path> out;
    for (const auto& e : fsys::directory_iterator(kRoot / folder)) {
        std::string ext = e.path().extension().string();
        if (ext == ".h" || ext == ".cpp") out.push_back(e.path());
    }
    return out;
}

std::string folder_of(const std::string& include) { return include.substr(0, include.find('/')); }
std::string module_of(const fsys::path& p) { return p.stem().string(); }

TEST(Layers, EachFolderIncludesOnlyTheFoldersBeneathIt) {
    const std::map<std::string, std::set<std::string>> kMayInclude = {
        {"os", {"os"}},
        {"calc", {"calc"}},
        {"fs", {"fs", "os"}},
        {"account", {"account", "os"}},
        {"shell", {"shell", "account", "calc", "fs", "os"}},
        {"tools", {"tools", "fs", "os"}},
    };
    for (const auto& [folder, allowed] : kMayInclude)
        for (const fsys::path& p : sources_in(folder))
            for (const std::string& inc : includes_of(p))
                EXPECT_TRUE(allowed.count(folder_of(inc))) << folder << "/" << p.filename().string() << " includes " << inc;
}

// Only the code of os/ names the system's headers.
TEST(Layers, OnlyOsIncludesSystemHeaders) {
    static const std::regex kSystem(R"(^#include <(unistd|fcntl|sys/|termios|poll|dirent|signal|dlfcn|pwd|syslog|time)\b)");
    for (const char* folder : {"calc", "fs", "account", "shell"})
        for (const fsys::path& p : sources_in(folder)) {
            std::istringstream lines(read_text(p));
            std::string line;
            while (std::getline(lines, line))
                EXPECT_FALSE(std::regex_search(line, kSystem)) << folder << "/" << p.filename().string() << ": " << line;
        }
}

// The modules of fs/ in the order of the layer map of fs/image.h: lines of
// the form "//   name.h   what it holds".
std::vector<std::string> layer_map() {
    static const std::regex kLayer(R"(^//   ([a-z_]+)\.h\s)");
    std::vector<std::string> out;
    std::istringstream lines(read_text(kRoot / "fs" / "image.h"));
    std::string line;
    std::smatch m;
    while (std::getline(lines, line) && line.rfind("//", 0) == 0)
        if (std::regex_search(line, m, kLayer)) out.push_back(m[1]);
    return out;
}

TEST(Layers, InsideFsEachModuleIncludesOnlyTheLayersBeforeIt) {
    std::vector<std::string> order = layer_map();
    ASSERT_FALSE(order.empty()) << "fs/image.h holds no layer map";
    std::map<std::string, std::size_t> rank;
    for (std::size_t i = 0; i < order.size(); i++) rank[order[i]] = i;
    for (const fsys::path& p : sources_in("fs")) {
        std::string mod = module_of(p);
        if (mod == "fs") continue;  // fs.h gathers the operations for the callers above
        ASSERT_TRUE(rank.count(mod)) << "fs/" << mod << " is missing from the layer map of fs/image.h";
        for (const std::string& inc : includes_of(p)) {
            if (folder_of(inc) != "fs") continue;
            std::string to = fsys::path(inc).stem().string();
            ASSERT_TRUE(rank.count(to)) << "fs/" << to << " is missing from the layer map of fs/image.h";
            EXPECT_LE(rank[to], rank[mod]) << "fs/" << p.filename().string() << " includes " << inc
                                           << ", a layer above it in fs/image.h";
        }
    }
}

}  // namespace
