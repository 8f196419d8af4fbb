#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/FontRegistration.h"

namespace k4::app {
namespace {

namespace fs = std::filesystem;

class InterfaceFontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GLib replaces the X's to get a unique folder and returns a string that the caller must free.
    gchar* made = g_dir_make_tmp("k4-font-XXXXXX", nullptr);
    root = made;
    g_free(made);
  }
  void TearDown() override { fs::remove_all(root); }
  void put(const fs::path& relative) {
    fs::create_directories((root / relative).parent_path());
    // The content is no real font, which is enough for the lookup and serves as the damaged file.
    std::ofstream(root / relative) << "font";
  }
  fs::path root;
};

TEST_F(InterfaceFontTest, TheCopyInFontsWinsOverTheTopLevelOne) {
  put("fusion_pixel_12px.ttf");
  put("Fonts/fusion_pixel_12px.ttf");
  EXPECT_EQ(locateInterfaceFont(root), root / "Fonts" / "fusion_pixel_12px.ttf");
}

TEST_F(InterfaceFontTest, ATopLevelCopyIsFoundAlone) {
  put("fusion_pixel_12px.ttf");
  put("Fonts/other.ttf");
  EXPECT_EQ(locateInterfaceFont(root), root / "fusion_pixel_12px.ttf");
}

TEST_F(InterfaceFontTest, NoFontMeansNothingToRegister) {
  fs::create_directories(root / "Fonts" / "fusion_pixel_12px.ttf");  // a directory is no font
  EXPECT_FALSE(locateInterfaceFont(root).has_value());
  // An empty root gives no font.
  EXPECT_FALSE(locateInterfaceFont(fs::path()).has_value());
}

TEST_F(InterfaceFontTest, ADamagedFileDeclaresNoFamilies) {
  put("Fonts/fusion_pixel_12px.ttf");
  EXPECT_TRUE(fontFamilies(root / "Fonts" / "fusion_pixel_12px.ttf").empty());
}

TEST(FontFaces, ShippedFontDeclaresItsFamily) {
  auto families = fontFamilies(K4_TEST_UI_FONT);
  ASSERT_FALSE(families.empty());
  EXPECT_EQ(families.front(), "Unifont");
}

TEST(FontFaces, FamilyNamesCannotBreakOutOfTheRule) {
  std::string css = fontFaceStyleSheet({"Plain", "Evil\"; } body { x: \"", "Back\\slash\nline"},
                                       "k4sync://app/Fonts/f.ttf");
  EXPECT_NE(css.find(R"(font-family: "Plain"; src: url("k4sync://app/Fonts/f.ttf"); })"), std::string::npos);
  // A quote becomes \22 and a space. The space ends the hex escape, so a following letter or digit
  // is not read as part of it.
  EXPECT_NE(css.find(R"("Evil\22 ; } body { x: \22 ")"), std::string::npos);
  EXPECT_NE(css.find(R"("Back\5c slash\a line")"), std::string::npos);
  // Three rules, and nothing outside them.
  EXPECT_EQ(std::count(css.begin(), css.end(), '\n'), 3);
}

}  // namespace
}  // namespace k4::app
