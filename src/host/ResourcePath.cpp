/*
 * Turns request paths into files that may be served, picks their media type and locates the
 * resource directory. The lookup has two stages: the path's text is decoded and filtered segment
 * by segment, then the result is resolved on disk and compared with the root, because a link can
 * lead elsewhere though the text looks harmless. File-system errors become an empty result, not an
 * exception.
 */
#include "host/ResourcePath.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "common/GlibPtr.h"

namespace k4::host {

namespace fs = std::filesystem;

// With root /r, "/img/%61.png" gives /r/img/a.png. The segment checks run on the decoded text, so
// "%2e%2e" is refused just like "..".
std::optional<fs::path> resolveResource(const fs::path& root, std::string_view requestPath) {
  if (root.empty() || requestPath.find('\0') != std::string_view::npos) return std::nullopt;
  std::string raw(requestPath);
  // Decoding fails on malformed escapes and on an escaped NUL, both of which we refuse.
  GCharPtr decoded(g_uri_unescape_string(raw.c_str(), nullptr));
  if (!decoded) return std::nullopt;
  std::string_view path(decoded.get());
  if (path.find('\\') != std::string_view::npos) return std::nullopt;

  fs::path candidate = root;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") return std::nullopt;
    // Empty segments come from leading, doubled or trailing slashes; "/a//b/" yields only "a" and
    // "b".
    if (!segment.empty() && segment != ".") candidate /= std::string(segment);
    start = end + 1;
  }
  if (candidate == root) return std::nullopt;

  std::error_code error;
  fs::path real = fs::canonical(candidate, error);
  if (error) return std::nullopt;
  // The file must still lie inside the root once links are followed.
  auto [rootEnd, realIt] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  // The comparison goes by whole components, so /srv/app2 does not pass for a file inside
  // /srv/app.
  if (rootEnd != root.end()) return std::nullopt;
  if (!fs::is_regular_file(real, error) || error) return std::nullopt;
  return real;
}

std::string mediaTypeFor(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".jsbundle", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff2", "font/woff2"},
  }};
  // Only the last extension counts, in any case: "a.min.JS" is looked up as ".js".
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return std::string(type);
  }
  return "application/octet-stream";
}

fs::path resourceDirBeside(const fs::path& executable) {
  std::error_code error;
  // The canonical form is what resolveResource() needs as its root; a missing directory makes this
  // call fail.
  fs::path dir = fs::canonical(executable.parent_path() / ".." / "share" / "k4sync", error);
  if (error || !fs::is_directory(dir, error)) return {};
  return dir;
}

fs::path currentExecutable() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : exe;
}

}  // namespace k4::host
