#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace k4::app {

/// The interface font: "fusion_pixel_12px.ttf" in Fonts/ of the resources, else at their top
/// level; nothing when neither exists.
std::optional<std::filesystem::path> locateInterfaceFont(const std::filesystem::path& resourceDir);

/// Registers a font file for this process only (a fontconfig application font). Returns false
/// when fontconfig refused it; callers ignore that, as a missing font only changes the look.
bool registerProcessFont(const std::filesystem::path& file);

/// The family names that the font file declares, in its own order, without repeats.
std::vector<std::string> fontFamilies(const std::filesystem::path& file);

/// A user style sheet with one @font-face rule per family, all pointing at `url`. The web content
/// runs in another process, which never sees fontconfig application fonts of this one, so the
/// page gets the same file through the resource scheme.
std::string fontFaceStyleSheet(const std::vector<std::string>& families, const std::string& url);

}  // namespace k4::app
