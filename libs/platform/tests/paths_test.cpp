/*
 * Checks how a raw file name becomes a usable path in a folder, against a real temporary
 * directory. The sanitizing cases are pure string checks; the fixture cases put files and links on
 * disk and compare the next name offered. Looking for a free name creates nothing, so a test must
 * touch the file itself before the number moves on, whereas the create call claims the name as it
 * returns it.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace platform;

class DownloadFolder : public ::testing::Test {
  protected:
    // mkdtemp overwrites the six X characters in place, so it needs a writable string; dir_ copies
    // the resulting path before tmpl goes away.
    DownloadFolder() {
        std::string tmpl = (fs::temp_directory_path() / "kestro-paths-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    ~DownloadFolder() override {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
    std::string free_name(std::string_view name) { return free_path(dir_, name).filename().string(); }

    fs::path dir_;
};

TEST(SanitizeFileName, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Separators are replaced before the ends are trimmed: "../../etc/passwd" becomes
    // ".._.._etc_passwd", then loses its leading dots. A name with nothing left after trimming
    // becomes "file".
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"x:y/z?.txt", "x_y_z_.txt"},
        {R"(a\b*c"d<e>f|g)", "a_b_c_d_e_f_g"},
        {"  ..  ", "file"},
        {"", "file"},
        {".env", "env"},
        {"...archive.tar.gz..", "archive.tar.gz"},
        {"\u00a0 notes.txt \u3000", "notes.txt"},
        {"tab\there\x7f", "tab_here_"},
        {"c1\u0085control", "c1_control"},
        {"Şarkı — ğüçö.mp3", "Şarkı — ğüçö.mp3"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"bad\xff" "byte", "bad_byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, OverlongNameIsShortenedKeepingItsExtension) {
    std::string stem;
    for (int i = 0; i < 200; ++i) stem += "ğ";  // two bytes each
    // 404 bytes go in. Beside ".pdf" the limit leaves 251 for the stem, an odd number that would
    // split a two-byte letter.
    std::string name = sanitize_file_name(stem + ".pdf");
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with("ğ.pdf")) << name;  // cut on a character boundary
}

TEST_F(DownloadFolder, TakesTheNextFreeNumber) {
    EXPECT_EQ(free_name("report.pdf"), "report.pdf");
    touch("report.pdf");
    EXPECT_EQ(free_name("report.pdf"), "report (2).pdf");
    touch("report (2).pdf");
    EXPECT_EQ(free_name("report.pdf"), "report (3).pdf");

    touch("a.tar.gz");
    // Only the last extension is kept behind the number.
    EXPECT_EQ(free_name("a.tar.gz"), "a.tar (2).gz");
    touch("README");
    EXPECT_EQ(free_name("README"), "README (2)");
    EXPECT_EQ(free_path(dir_, "x:y/z?.txt"), dir_ / "x_y_z_.txt");
}

TEST_F(DownloadFolder, LinksCountAsTakenAndAreNotFollowed) {
    // The target does not exist, so an existence check that follows links would wrongly call this
    // name free.
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.txt");
    EXPECT_EQ(free_name("dangling.txt"), "dangling (2).txt");

    fs::path outside = dir_ / "outside";
    std::ofstream(outside) << "secret";
    fs::create_symlink(outside, dir_ / "planted.txt");
    auto file = create_free_file(dir_, "planted.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path(), dir_ / "planted (2).txt");
    // Unchanged content shows that nothing was written through the link.
    std::ifstream in(outside);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "secret");
}

TEST_F(DownloadFolder, CreateTakesEachNameOnceAndNeverMakesItExecutable) {
    std::vector<fs::path> made;
    for (int i = 0; i < 3; ++i) {
        // The handle ends with each pass, yet its name stays taken.
        auto file = create_free_file(dir_, "clip.mp4");
        ASSERT_TRUE(file);
        ASSERT_GE(file->fd(), 0);
        made.push_back(file->path());
    }
    EXPECT_EQ(made, (std::vector<fs::path>{dir_ / "clip.mp4", dir_ / "clip (2).mp4",
                                           dir_ / "clip (3).mp4"}));
    struct stat st {};
    ASSERT_EQ(::stat(made[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(DownloadFolder, MissingFolderGivesTheFirstCandidateAndCreateFails) {
    fs::path missing = dir_ / "missing";
    // Nothing is taken in a missing folder, so only creating reports the error.
    EXPECT_EQ(free_path(missing, "a.txt"), missing / "a.txt");
    auto file = create_free_file(missing, "a.txt");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
