/*
 * Finds the interface font on disk and offers it by two routes: to fontconfig, and as CSS text for
 * the page. The functions share no state. A caller passes the located path to registration and to
 * the family query, then hands the names to the style sheet builder.
 */
#include "app/FontRegistration.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace k4::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFontFile = "fusion_pixel_12px.ttf";

// Family names come from the font file: quote them as CSS strings so that no name can end the
// rule early.
std::string cssString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      char escaped[8];
      // The trailing space ends the hex escape, so a following digit is not absorbed: a quote
      // before "a" gives \22 a, not \22a. Bytes from 0x80 up pass unchanged, which keeps UTF-8
      // names whole.
      std::snprintf(escaped, sizeof escaped, "\\%x ", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<fs::path> locateInterfaceFont(const fs::path& resourceDir) {
  if (resourceDir.empty()) return std::nullopt;
  std::error_code error;
  for (const fs::path& candidate : {resourceDir / "Fonts" / kFontFile, resourceDir / kFontFile}) {
    // With the error_code overload, a failed lookup moves on to the next candidate instead of
    // throwing.
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

bool registerProcessFont(const fs::path& file) {
  return FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(file.c_str())) == FcTrue;
}

std::vector<std::string> fontFamilies(const fs::path& file) {
  std::vector<std::string> families;
  int count = 0;
  FcPattern* pattern = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, nullptr, &count);
  if (!pattern) return families;
  FcChar8* name = nullptr;
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    // The pattern owns the text behind `name`, so it is copied before FcPatternDestroy.
    std::string family(reinterpret_cast<const char*>(name));
    if (!family.empty() && std::find(families.begin(), families.end(), family) == families.end())
      families.push_back(family);
  }
  FcPatternDestroy(pattern);
  return families;
}

std::string fontFaceStyleSheet(const std::vector<std::string>& families, const std::string& url) {
  std::string css;
  for (const auto& family : families) {
    css += "@font-face { font-family: " + cssString(family) + "; src: url(" + cssString(url) + "); }\n";
  }
  return css;
}

}  // namespace k4::app
