/*
 * Checks how request paths are turned into files under a resource root, how that root is found
 * from the executable's path, and which media type a file name gets. The fixture lays out a real
 * folder tree with files and symbolic links both inside and outside the root. A table of requests
 * is then resolved against it, each expecting either one exact file or nothing.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <fstream>

#include "host/ResourcePath.h"

namespace k4::host {
namespace {

namespace fs = std::filesystem;

class ResourcePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* made = g_dir_make_tmp("k4-resources-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    // Resolved paths are compared with ones built from base, so base must itself be free of
    // symbolic links, even where the temporary folder is reached through one.
    base = fs::canonical(made);
    g_free(made);
    root = base / "share";
    fs::create_directories(root / "Fonts");
    fs::create_directories(root / "empty dir");
    write(root / "main.jsbundle");
    write(root / "Fonts" / "a.ttf");
    write(root / "my file.txt");
    write(base / "secret");
    write(base / "share-evil");  // shares the root's name as a prefix
    // The three links cover a file outside the root, a file inside it, and a folder above it. Only
    // the one that stays inside may be served.
    fs::create_symlink(base / "secret", root / "out-link");
    fs::create_symlink(root / "main.jsbundle", root / "in-link");
    fs::create_symlink(base, root / "up-dir");
  }
  // Links are removed as links and not followed, so up-dir, which points back at base, causes no
  // loop.
  void TearDown() override { fs::remove_all(base); }
  static void write(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path base;
  fs::path root;
};

TEST_F(ResourcePathTest, OnlyRegularFilesInsideTheRootAreServed) {
  struct Case {
    const char* request;
    const char* expected;  // relative to root, or nullptr for "nothing"
  };
  // Percent escapes count as the characters they stand for: %2e is a dot, %2f a slash and %5c a
  // backslash, so an encoded climb is refused like a plain one. A request for /in-link yields the
  // link's target, not its own name.
  const Case cases[] = {
      {"/main.jsbundle", "main.jsbundle"},
      {"/Fonts/a.ttf", "Fonts/a.ttf"},
      {"//Fonts//a.ttf", "Fonts/a.ttf"},
      {"/./main.jsbundle", "main.jsbundle"},
      {"/my%20file.txt", "my file.txt"},
      {"/in-link", "main.jsbundle"},
      {"/", nullptr},
      {"", nullptr},
      {"/missing", nullptr},
      {"/Fonts", nullptr},
      {"/empty%20dir", nullptr},
      {"/../secret", nullptr},
      {"/Fonts/../../secret", nullptr},
      {"/%2e%2e/secret", nullptr},
      {"/%2E%2E%2Fsecret", nullptr},
      {"/..%2fsecret", nullptr},
      {"/..\\secret", nullptr},
      {"/Fonts%5c..%5c..%5csecret", nullptr},
      {"/../share-evil", nullptr},
      {"/out-link", nullptr},
      {"/up-dir/secret", nullptr},
      {"/main.jsbundle%00.png", nullptr},
      {"/%zz", nullptr},
  };
  for (const auto& c : cases) {
    auto resolved = resolveResource(root, c.request);
    if (c.expected) {
      ASSERT_TRUE(resolved.has_value()) << c.request;
      EXPECT_EQ(*resolved, root / c.expected) << c.request;
    } else {
      EXPECT_FALSE(resolved.has_value()) << c.request << " -> " << resolved.value_or("");
    }
  }
  // The explicit length keeps the zero byte in the view: 14 characters of path, the zero and an x
  // make 16. Read as a C string, it would end at the valid path.
  EXPECT_FALSE(resolveResource(root, std::string_view("/main.jsbundle\0x", 16)).has_value());
}

TEST_F(ResourcePathTest, ResourcesAreFoundBesideTheExecutable) {
  fs::create_directories(base / "bin");
  fs::create_directories(base / "share" / "k4sync");
  // From bin/k4sync the answer is the sibling share/k4sync. The executable file is not created
  // here, so the folder alone decides; where none exists, the result is an empty path.
  EXPECT_EQ(resourceDirBeside(base / "bin" / "k4sync"), base / "share" / "k4sync");
  EXPECT_EQ(resourceDirBeside(base / "nowhere" / "deeper" / "k4sync"), fs::path());
}

TEST(MediaType, ScriptsAndFontsAreAnnouncedSoTheyMayBeUsed) {
  // The type follows from the extension, whatever its case or the folders before it. An unknown
  // extension such as .fnt1 falls back to plain bytes.
  EXPECT_EQ(mediaTypeFor("main.jsbundle"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mediaTypeFor("Fonts/fusion_pixel_12px.ttf"), "font/ttf");
  EXPECT_EQ(mediaTypeFor("STYLE.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(mediaTypeFor("Fonts/a.fnt1"), "application/octet-stream");
}

}  // namespace
}  // namespace k4::host
