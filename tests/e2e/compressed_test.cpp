// Compressed archives as gzip, GNU tar and Python's gzip module write them, and files of
// several gzip members holding one tar stream, extracted by vorlix and by GNU tar; the same
// archive plain and compressed gives the same result.
#include "support/archivers.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// An offset inside the data of the first GNU long-name header, or inside the first pax
// record naming a path.
size_t inside_first_extension(const std::string& archive) {
    size_t long_name = archive.find("././@LongLink");
    if (long_name != std::string::npos) return long_name + 512 + 37;
    size_t path = archive.find(" path=");
    return path == std::string::npos ? 0 : path + 3;
}

TEST(CompressedArchives, ExtractAsGnuTarExtractsThemAndAsThePlainArchive) {
    struct Sources {
        std::string root;
        std::string plain;
    };
    using Make = std::function<RunResult(const Sources&, const std::string& out)>;
    struct Case {
        const char* what;
        const char* format;
        Make make;
    } cases[] = {
        {"gzip -1", "gnu",
         [](const Sources& s, const std::string& out) { return gzip_level(s.plain, out, 1); }},
        {"gzip -6", "posix",
         [](const Sources& s, const std::string& out) { return gzip_level(s.plain, out, 6); }},
        {"gzip -9", "gnu",
         [](const Sources& s, const std::string& out) { return gzip_level(s.plain, out, 9); }},
        {"GNU tar -z", "gnu",
         [](const Sources& s, const std::string& out) {
             return gnu_tar_create(s.root, out, "gnu", "-z");
         }},
        {"Python gzip module", "posix",
         [](const Sources& s, const std::string& out) { return python_gzip(s.plain, out); }},
        {"two members, cut inside a long name", "gnu",
         [](const Sources& s, const std::string& out) {
             size_t cut = inside_first_extension(read_file(s.plain));
             return gzip_members(s.plain, out, {cut});
         }},
        {"three members, cut inside a pax record and a header", "posix",
         [](const Sources& s, const std::string& out) {
             std::string data = read_file(s.plain);
             size_t cut = inside_first_extension(data);
             return gzip_members(s.plain, out, {cut, (cut / 512 + 3) * 512 + 157});
         }},
        {"three members, cut inside file data", "gnu",
         [](const Sources& s, const std::string& out) {
             size_t size = read_file(s.plain).size();
             return gzip_members(s.plain, out, {size / 3 + 1, 2 * size / 3 + 511});
         }},
    };
    TempDir work;
    ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
    build_tree(work / "src", sample_tree());
    Sources sources[2] = {{work / "src", work / "gnu.tar"}, {work / "src", work / "posix.tar"}};
    Tree plain_result[2];
    for (int i = 0; i < 2; ++i) {
        const char* format = i == 0 ? "gnu" : "posix";
        ASSERT_EQ(gnu_tar_create(sources[i].root, sources[i].plain, format).status, 0);
        Comparison plain = compare_with_gnu_tar(sources[i].plain);
        ASSERT_EQ(plain.difference, "") << format << " plain";
        plain_result[i] = plain.ours.tree;
    }
    ASSERT_NE(inside_first_extension(read_file(sources[0].plain)), 0u);
    ASSERT_NE(inside_first_extension(read_file(sources[1].plain)), 0u);

    for (const Case& c : cases) {
        int i = std::string(c.format) == "gnu" ? 0 : 1;
        std::string archive = work / (std::string(c.what) + ".tar.gz");
        RunResult made = c.make(sources[i], archive);
        ASSERT_EQ(made.status, 0) << c.what << ": " << made.output;
        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, c.what << " (" << c.format << ")");
        EXPECT_NO_DIFFERENCE(tree_difference(result.ours.tree, plain_result[i]),
                             c.what << " (" << c.format << ") against the plain archive");
    }
}

} // namespace
