/*
 * Turns a request path of the UI scheme into a complete answer from the files compiled into the
 * program. serve drives it: resolve_key picks one key, the caller's read function fetches its
 * bytes, the key's ending decides the content type, and an HTML key also gets a policy listing its
 * script hashes. The functions keep no state of their own between calls. read_embedded fits as
 * that read function once a table is bound to it.
 */
#include "app/embedded_files.hpp"

#include <gio/gio.h>

#include "app_config.hpp"

namespace maelo::app {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs two hex digits after the "%"; a cut-off "%2" or a malformed "%zz" is kept
    // literally instead of failing.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  // Keys are UTF-8; a decoded path that is not becomes replacement characters.
  gchar* valid = g_utf8_make_valid(out.data(), static_cast<gssize>(out.size()));
  std::string result(valid);
  g_free(valid);
  return result;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::optional<std::string> resolve_key(std::string_view uri_path, const std::set<std::string>& keys) {
  std::string_view p = uri_path;
  // The cut comes before the decoding, so an encoded "%3F" stays part of the file name instead of
  // starting a query.
  if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  // The first match wins: "/settings/" has become "settings" by now and tries "/settings",
  // "/settings.html", "/settings/index.html", then "/index.html". An unknown path thus answers
  // with the home page, not with an error.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    std::string key = "/" + candidate;
    if (keys.contains(key)) return key;
  }
  return std::nullopt;
}

std::vector<std::string> csp_hashes(const EmbeddedTable& table, const std::string& key) {
  std::vector<std::string> out = table.script_hashes;
  if (auto it = table.page_hashes.find(key); it != table.page_hashes.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string page_policy(const EmbeddedTable& table, const std::string& key) {
  const auto hashes = csp_hashes(table, key);
  std::string out;
  for (auto d : csp_directives()) {
    if (d.name == "script-src" && !hashes.empty()) {
      if (d.sources.find("'self'") == std::string::npos) d.sources = "'self' " + d.sources;
      // Hashes go in as they stand, so the table must hold them as complete policy sources, quotes
      // included.
      for (const auto& h : hashes) d.sources += " " + h;
    }
    if (!out.empty()) out += "; ";
    out += d.name + " " + d.sources;
  }
  return out;
}

bool is_html_key(std::string_view key) { return ends_with(key, ".html"); }

std::string content_type_for(std::string_view key) {
  // Each ending carries its dot, so ".js" matches neither "a.mjs" nor "a.json" and the order of
  // the rows does not matter. Case counts: "a.PNG" gets the default type.
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".webp", "image/webp"},
      {".png", "image/png"},                  {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".woff", "font/woff"},
      {".map", "application/json"},
  };
  for (auto [ext, type] : types)
    if (ends_with(key, ext)) return std::string(type);
  return "application/octet-stream";
}

ServedFile serve(std::string_view uri_path, const EmbeddedTable& table,
                 const std::function<std::optional<std::string>(const std::string& key)>& read) {
  ServedFile out;
  auto key = resolve_key(uri_path, table.keys);
  std::optional<std::string> bytes;
  if (key) bytes = read(*key);
  // A listed key whose bytes cannot be read also ends here; the home page is not tried in its
  // place.
  if (!key || !bytes) {
    out.status = 500;
    out.content_type = "text/plain; charset=utf-8";
    out.body = "failed to find the home page /index.html in the embedded files";
    return out;
  }
  out.content_type = content_type_for(*key);
  out.body = std::move(*bytes);
  if (is_html_key(*key)) out.policy = page_policy(table, *key);
  return out;
}

std::optional<std::string> read_embedded(const EmbeddedTable& table, const std::string& key) {
  std::string path = table.resource_prefix + key;
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // An empty file may come back as a null pointer with size 0 and must become an empty string, not
  // a missing file. The copy is made before the unref, which may free the bytes.
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

}  // namespace maelo::app
