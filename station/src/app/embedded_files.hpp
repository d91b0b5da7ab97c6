#pragma once
// The UI's static export compiled into the program: the key table with its
// script hashes (generated at build time) and the rules that turn a request
// of the UI scheme into one file and its headers.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace maelo::app {

struct EmbeddedTable {
  std::string resource_prefix;                              // where the bytes live in the GResource
  std::set<std::string> keys;                               // "/index.html", "/assets/x.js", ...
  std::vector<std::string> script_hashes;                   // one per ".js" file
  std::map<std::string, std::vector<std::string>> page_hashes;  // inline scripts of each page
};

// Defined by the generated table of the program.
const EmbeddedTable& embedded_table();

// The key a request path answers with: query and fragment dropped, one
// trailing "/" removed, percent-decoded, then the path itself, ".html",
// "/index.html" and finally the home page. Empty when not even the home page
// exists.
std::optional<std::string> resolve_key(std::string_view uri_path, const std::set<std::string>& keys);

// The global hashes followed by the page's own list.
std::vector<std::string> csp_hashes(const EmbeddedTable& table, const std::string& key);

// The policy header of an HTML page: script-src carries 'self' and every hash.
std::string page_policy(const EmbeddedTable& table, const std::string& key);

bool is_html_key(std::string_view key);
std::string content_type_for(std::string_view key);

struct ServedFile {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> policy;  // HTML answers only
};

// The whole answer for a request path; `read` returns the stored bytes of a key.
ServedFile serve(std::string_view uri_path, const EmbeddedTable& table,
                 const std::function<std::optional<std::string>(const std::string& key)>& read);

// Reads a key's bytes from the program's compiled-in resources.
std::optional<std::string> read_embedded(const EmbeddedTable& table, const std::string& key);

}  // namespace maelo::app
