// Fuse burn against a fixture bundle and a stand-in for the tool's interpreter.
#include "workers/fuse_burn.hpp"

#include <gtest/gtest.h>

#include "fixtures/flash/worker_harness.hpp"

using namespace flash_test;

namespace {

// Each path in here is resolved in its own way: "tool", "board_conf" and "blob_dir" against the
// bundle folder, "board_spec" against "tool_cwd", and the absolute "ldk_dir" is kept as it is.
// "extra" is a member the reader does not know and has to skip, and the space in BOARD must come
// through as part of one value.
const std::string GOOD_MANIFEST = R"({
  "fskp": {"keyindex": 7, "chip_id": "0x23"},
  "board_env": {"BOARD": "orin nx"},
  "paths": {"tool": "tools/fskp_fuseburn.py", "tool_cwd": "tools", "board_spec": "spec/board.txt",
            "board_conf": "conf/board.conf", "blob_dir": "blobs", "ldk_dir": "/abs/ldk"},
  "extra": [1, {"ignored": true}]
})";

// An empty manifest text leaves the bundle folder unmade, which is how a missing bundle is tested.
// Set `paths.tool_env` before calling burn(), since the job gets its paths there.
struct Bundle {
  TempDir tmp;
  maelo::FlasherPaths paths;
  fs::path dir;
  fs::path record;
  explicit Bundle(const std::string& manifest) {
    paths.root = tmp.path() / "maelo";
    dir = paths.root / "encrypted/fuseburn_packages/fuseburn_bundle_orin";
    record = tmp.path() / "record.json";
    if (!manifest.empty()) {
      write_file(dir / "manifest.json", manifest);
      write_file(dir / "tools/fskp_fuseburn.py", "# the vendor's tool\n");
    }
    // The tool's environment goes through `tool_env`: the fixture interpreter learns here where to
    // record its call, and the fixture "bin" comes first in PATH so that it is found before a
    // system python3.
    paths.tool_env["FAKE_FUSE_RECORD"] = record.string();
    paths.tool_env["PATH"] = (fixture_dir() / "bin").string() + ":/usr/bin:/bin";
  }
  // An empty optional means the burn succeeded; otherwise it holds the failure text.
  std::optional<std::string> burn() {
    Runtime rt;
    return rt.run(maelo::run_fuseburn("orin", paths));
  }
};

}  // namespace

TEST(FuseBurn, CommandLineEnvironmentAndWorkingDirectory) {
  Bundle b(GOOD_MANIFEST);
  LogCapture logs;
  EXPECT_EQ(b.burn(), std::nullopt);
  auto d = b.dir.string();
  // The record keeps the order of the arguments, so a swapped pair fails too. "spec/board.txt"
  // turns up under "/tools" because it is joined to the working directory, while "conf/board.conf"
  // sits directly under the bundle.
  EXPECT_EQ(read_file(b.record), "arg=" + d + "/tools/fskp_fuseburn.py\narg=-P\narg=" + d +
                                     "/blobs\narg=-i\narg=7\narg=-c\narg=0x23\narg=--board-spec\narg=" + d +
                                     "/tools/spec/board.txt\narg=-B\narg=" + d +
                                     "/conf/board.conf\narg=-v\ncwd=" + d +
                                     "/tools\nLDK_DIR=/abs/ldk\nBOARD=orin nx\n");
  EXPECT_TRUE(logs.has("[fuseburn] burning fuses\n"));
}

TEST(FuseBurn, BoardEnvironmentReplacesLdkDir) {
  // LDK_DIR has three candidates: "l" from "ldk_dir", then "/first" and "/from/board" from the
  // board's environment. The last of the repeated members wins, and it also beats "ldk_dir".
  Bundle b(R"({"fskp":{"keyindex":1,"chip_id":"c"},"board_env":{"LDK_DIR":"/first","LDK_DIR":"/from/board"},
    "paths":{"tool":"tools/fskp_fuseburn.py","tool_cwd":"tools","board_spec":"s","board_conf":"c","blob_dir":"b","ldk_dir":"l"}})");
  EXPECT_EQ(b.burn(), std::nullopt);
  EXPECT_NE(read_file(b.record).find("\nLDK_DIR=/from/board\n"), std::string::npos);
}

TEST(FuseBurn, FailureTexts) {
  // In the stderr case the last line with text is "  chip locked  \r": its line end goes, carriage
  // return included, but the spaces around the words stay.
  struct Case {
    std::string name;
    std::string manifest;
    std::map<std::string, std::string> env;
    std::string expected;  // "{m}" stands for the manifest path
  } cases[] = {
      {"missing bundle", "", {}, "cannot read {m}: No such file or directory (os error 2)"},
      {"not UTF-8", "{\"fskp\xff\":1}", {}, "cannot read {m}: the file is not valid UTF-8"},
      {"member missing",
       R"({"fskp":{"keyindex":1,"chip_id":"c"},"board_env":{},"paths":{"tool":"t","tool_cwd":"tools","board_spec":"s","board_conf":"c","blob_dir":"b"}})",
       {}, "bad {m}: missing field `ldk_dir` at line 1 column 140"},
      {"not JSON", "{", {}, "bad {m}: EOF while parsing an object at line 1 column 1"},
      {"member given twice", R"({"fskp":{"keyindex":1,"chip_id":"c","keyindex":2}})", {},
       "bad {m}: duplicate field `keyindex` at line 1 column 47"},
      {"too short positional form", R"([{"keyindex":1,"chip_id":"c"}])", {},
       "bad {m}: invalid length 1, expected struct FuseManifest with 3 elements at line 1 column 30"},
      {"wrong type", R"({"fskp":{"keyindex":"1","chip_id":"c"}})", {},
       "bad {m}: invalid type: string \"1\", expected u32 at line 1 column 24"},
      {"exit 1 without stderr", GOOD_MANIFEST, {{"FAKE_FUSE_EXIT", "1"}}, "fskp_fuseburn.py exited non-zero"},
      {"last non-blank stderr line, untrimmed", GOOD_MANIFEST,
       {{"FAKE_FUSE_EXIT", "3"}, {"FAKE_FUSE_STDERR", "first\\n  chip locked  \\r\\n \\n\\n"}}, "  chip locked  "},
      {"python3 cannot start", GOOD_MANIFEST, {{"PATH", "/nonexistent"}},
       "failed to launch fskp_fuseburn.py: No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    Bundle b(c.manifest);
    // Assignment replaces what the constructor set, so the case with PATH "/nonexistent" loses the
    // fixture interpreter as well.
    for (auto& [k, v] : c.env) b.paths.tool_env[k] = v;
    auto expected = c.expected;
    if (auto pos = expected.find("{m}"); pos != std::string::npos)
      expected.replace(pos, 3, (b.dir / "manifest.json").string());
    EXPECT_EQ(b.burn(), expected) << c.name;
  }
}

TEST(FuseBurn, WarningsOnStandardErrorWithSuccessAreLogged) {
  Bundle b(GOOD_MANIFEST);
  // The doubled backslash hands over a backslash and an "n", which the fixture interpreter turns
  // into a line end.
  b.paths.tool_env["FAKE_FUSE_STDERR"] = "careful\\n";
  LogCapture logs;
  EXPECT_EQ(b.burn(), std::nullopt);
  EXPECT_TRUE(logs.has("[fuseburn] stderr: careful\n"));
}
