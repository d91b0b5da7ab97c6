// Reading, writing and log form of the command and event records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "flash_client/records.hpp"
#include "flash_client/text.hpp"

namespace maelo {
namespace {

// MAELO_FUZZ_ROUNDS runs the mutation loops longer on demand.
int mutation_rounds() {
  const char* v = std::getenv("MAELO_FUZZ_ROUNDS");
  // atoi yields 0 when no digits lead the text, so only a positive setting replaces the 20000
  // rounds.
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 20000;
}

// Reads `text` as T and gives the compact writing of the record, or "ERR " and
// the error text.
template <class T>
std::string read_as(std::string_view text) {
  // Success and failure both end as plain text, which lets one table compare records of different
  // types. A successful read is judged by what the writer makes of it, so a row covers reader and
  // writer together.
  auto r = read_record<T>(text);
  if (!r) return "ERR " + r.error().message;
  return to_json(*r);
}

using ReadFn = std::function<std::string(std::string_view)>;

// One row of the reader table. The expected text decides how it is checked: a record is compared
// in full, and an error by its message followed by a well-formed position.
struct ReadCase {
  const char* what;
  // The type-erased function lets rows for different record types share one vector.
  ReadFn read;
  std::string input;
  // Either the compact JSON of the record read, or "ERR " + message. Where the
  // position is not fixed by the protocol, only its shape is checked.
  std::string expected;
  // Rows that leave this out accept any line and column, and those that set it compare the numbers
  // too.
  bool exact_position = false;
};

// True when `rest` is exactly " at line L column C" with decimal L and C.
bool is_position_suffix(std::string_view rest) {
  auto number = [&](std::string_view prefix) {
    if (!rest.starts_with(prefix)) return false;
    rest.remove_prefix(prefix.size());
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // The digits are removed even when there are none. The count then makes the call fail, so " at
    // line  column 2" isn't accepted.
    rest.remove_prefix(n);
    return n > 0;
  };
  // The order matters, because the second call looks at what the first has left. The final
  // emptiness test refuses anything after the column.
  return number(" at line ") && number(" column ") && rest.empty();
}

bool has_position_suffix(const std::string& s, const std::string& message) {
  // What follows the message must be a position and nothing else, so a longer message that merely
  // begins the same way fails. The substr runs only after starts_with has succeeded, which keeps
  // its offset within the string.
  return s.starts_with(message) && is_position_suffix(std::string_view(s).substr(message.size()));
}

// One reader per record type, under a short name for the table. They are namespace-scope objects,
// and the table is built inside a function that runs with the test, after they have been
// initialised.
const ReadFn cmd = read_as<DaemonCommand>;
const ReadFn bay = read_as<Bay>;
const ReadFn usb = read_as<StartUsbWorkerPayload>;
const ReadFn scan = read_as<NvmeScanRequest>;
const ReadFn sticker = read_as<StartStickerPrinterPayload>;
const ReadFn flash = read_as<StartFlashWorkerPayload>;
const ReadFn farm = read_as<StartNvmeFarmPayload>;
const ReadFn kelvo = read_as<StartKelvoFlashPayload>;

// Serves as both input and expected output. It therefore has to stay exactly what the writer
// produces: no spaces, and members in field order.
const std::string kStop = R"({"command_type":"stop_all_workers","payload":"{}"})";
// bay must stay before usbid here, as rows with other key orders or spacing are expected to come
// out in this form.
const std::string kBay = R"({"bay":1,"usbid":"1-1"})";
const std::string kAB = R"({"command_type":"a","payload":"b"})";

std::vector<ReadCase> reader_cases() {
  // For u32 the kind is judged before the range. 4294967295 is accepted, and 4294967296 and -1 are
  // integers with an invalid value. 1e2 is a floating point number and so an invalid type, even
  // though it equals 100. Among several problems, the one met first in the text is reported, and
  // missing fields are looked for only at the closing brace. A repeated field is refused at its
  // second key, before the value after it is examined.
  return {
      // Fixed positions.
      {"empty text", cmd, "", "ERR EOF while parsing a value at line 1 column 0", true},
      {"empty object", cmd, "{}", "ERR missing field `command_type` at line 1 column 2", true},
      {"missing field stays at the brace", cmd, "{} \n", "ERR missing field `command_type` at line 1 column 2", true},

      // Key order, unknown keys, case, escapes in keys.
      {"keys in any order", cmd, R"({"payload":"{}","command_type":"stop_all_workers"})", kStop},
      {"unknown number", cmd, R"({"x":1.5e3,"command_type":"stop_all_workers","payload":"{}"})", kStop},
      {"unknown object", cmd, R"({"command_type":"stop_all_workers","x":{"a":[1,{"b":null}]},"payload":"{}"})", kStop},
      {"unknown null", cmd, R"({"command_type":"stop_all_workers","payload":"{}","x":null})", kStop},
      {"unknown repeated", cmd, R"({"x":1,"x":2,"command_type":"a","payload":"b"})", kAB},
      {"unknown list with trailing comma", cmd, R"({"x":[1,],"command_type":"a"})", "ERR expected value"},
      {"unknown object with trailing comma", cmd, R"({"x":{"a":1,},"command_type":"a"})", "ERR key must be a string"},
      {"unknown missing comma", cmd, R"({"x":[1 2]})", "ERR expected `,` or `]`"},
      {"unknown bad literal", cmd, R"({"x":nul,"command_type":"a","payload":"b"})", "ERR expected ident"},
      {"unknown bad number", cmd, R"({"x":-a})", "ERR invalid number"},
      {"unknown huge number", cmd, R"({"x":1e999,"command_type":"a","payload":"b"})", kAB},
      {"unknown bad escape", cmd, R"({"x":"\q"})", "ERR invalid escape"},
      {"unknown lone surrogate", cmd, R"({"x":"\udc00","command_type":"a","payload":"b"})", kAB},
      {"unknown unclosed", cmd, R"({"x":[1,2)", "ERR EOF while parsing a list"},
      {"unknown bad key", cmd, R"({"x":{1:2}})", "ERR key must be a string"},
      {"unknown missing value", cmd, R"({"x":})", "ERR expected value"},
      {"duplicate", bay, R"({"bay":1,"bay":2,"usbid":"1-1"})", "ERR duplicate field `bay`"},
      {"duplicate wins over bad value", bay, R"({"bay":1,"bay":"x"})", "ERR duplicate field `bay`"},
      {"keys are case-sensitive", bay, R"({"Bay":1,"usbid":"1-1"})", "ERR missing field `bay`"},
      {"escaped key", bay, R"({"b\u0061y":1,"usbid":"1-1"})", kBay},
      {"first missing in order", flash, R"({"encrypted":true})", "ERR missing field `flash_num`"},
      {"type fault before missing", flash, R"({"device_type":1})", "ERR invalid type: integer `1`, expected a string"},

      // Positional form.
      {"array form", cmd, R"(["stop_all_workers","{}"])", kStop},
      {"array too short", bay, "[1]", "ERR invalid length 1, expected struct Bay with 2 elements"},
      {"array empty", kelvo, "[]", "ERR invalid length 0, expected struct StartKelvoFlashPayload with 2 elements"},
      {"array too long", bay, R"([1,"1-1",3])", "ERR trailing characters"},
      {"array trailing comma", bay, R"([1,"1-1",])", "ERR trailing comma"},
      {"array unclosed", bay, R"([1,"1-1")", "ERR EOF while parsing a list"},
      {"array missing comma", bay, R"([1 "1-1"])", "ERR expected `,` or `]`"},
      {"one element text", usb, "[]", "ERR invalid length 0, expected struct StartUsbWorkerPayload with 1 element"},
      {"nested arrays", usb, R"([[[[1,"1-1"],{"usbid":"1-2","bay":2}]]])",
       R"({"bays":{"bays":[{"bay":1,"usbid":"1-1"},{"bay":2,"usbid":"1-2"}]}})"},

      // Defaults.
      {"default from object", scan, "{}", R"({"refresh":true})"},
      {"default from array", scan, "[]", R"({"refresh":true})"},
      {"given false", scan, R"({"refresh":false})", R"({"refresh":false})"},
      {"null is not absent", scan, R"({"refresh":null})", "ERR invalid type: null, expected a boolean"},
      {"too long with default", scan, "[true,1]", "ERR trailing characters"},

      // Nesting.
      {"two-level bays", usb, R"({"bays":{"bays":[{"bay":1,"usbid":"1-1"}]}})",
       R"({"bays":{"bays":[{"bay":1,"usbid":"1-1"}]}})"},
      {"flat bay list", usb, R"({"bays":[{"bay":1,"usbid":"1-1"}]})", "ERR invalid type: map, expected a sequence"},
      {"flat empty list", usb, R"({"bays":[]})", "ERR invalid length 0, expected struct Bays with 1 element"},
      {"record from scalar", usb, R"({"bays":1})", "ERR invalid type: integer `1`, expected struct Bays"},
      {"top-level scalar", kelvo, R"("x")", "ERR invalid type: string \"x\", expected struct StartKelvoFlashPayload"},
      {"top-level null", bay, "null", "ERR invalid type: null, expected struct Bay"},

      // Value kinds.
      {"u32 max", bay, R"({"bay":4294967295,"usbid":""})", R"({"bay":4294967295,"usbid":""})"},
      {"u32 over", bay, R"({"bay":4294967296,"usbid":""})", "ERR invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", bay, R"({"bay":-1,"usbid":""})", "ERR invalid value: integer `-1`, expected u32"},
      {"u32 float", bay, R"({"bay":1.5,"usbid":""})", "ERR invalid type: floating point `1.5`, expected u32"},
      {"u32 exponent", bay, R"({"bay":1e2,"usbid":""})", "ERR invalid type: floating point `100.0`, expected u32"},
      {"u32 string", bay, R"({"bay":"1","usbid":""})", "ERR invalid type: string \"1\", expected u32"},
      {"u32 bool", bay, R"({"bay":true,"usbid":""})", "ERR invalid type: boolean `true`, expected u32"},
      {"u32 null", bay, R"({"bay":null,"usbid":""})", "ERR invalid type: null, expected u32"},
      {"u32 list", bay, R"({"bay":[1],"usbid":""})", "ERR invalid type: sequence, expected u32"},
      {"u32 beyond 64 bits", bay, R"({"bay":18446744073709551616,"usbid":""})",
       "ERR invalid type: floating point `18446744073709551616.0`, expected u32"},
      {"text quotes in found kind", bay, R"({"bay":"a\"b\\c","usbid":""})",
       R"(ERR invalid type: string "a\"b\\c", expected u32)"},
      {"text from number", bay, R"({"bay":1,"usbid":5})", "ERR invalid type: integer `5`, expected a string"},
      {"payload as object", cmd, R"({"command_type":"a","payload":{}})", "ERR invalid type: map, expected a string"},
      {"bool from string", flash, R"({"flash_num":1,"device_type":"x","encrypted":"true"})",
       "ERR invalid type: string \"true\", expected a boolean"},
      {"list from map", farm, R"({"board":"b","encrypted":false,"bays":{}})", "ERR invalid type: map, expected a sequence"},
      {"list element kind", farm, R"({"board":"b","encrypted":false,"bays":[1,-2]})",
       "ERR invalid value: integer `-2`, expected u32"},
      {"null serial", sticker,
       R"({"sticker_config":["a","b","c","d","e","f","g"],"serial_numbers":["1",null]})",
       "ERR invalid type: null, expected a string"},
      {"no range checks", flash, R"({"flash_num":0,"device_type":"","encrypted":false,"nvme_preflashed":true})",
       R"({"flash_num":0,"device_type":"","encrypted":false,"nvme_preflashed":true})"},

      // Whitespace and trailing text.
      {"surrounding whitespace", cmd, " \t\r\n" + kStop + "\n\t \r", kStop},
      {"whitespace inside", bay, "{ \"bay\" :\n1 ,\t\"usbid\"\r: \"1-1\" }", kBay},
      {"only whitespace", cmd, " \n\t", "ERR EOF while parsing a value"},
      {"trailing text", cmd, kStop + " x", "ERR trailing characters"},
      {"second value", cmd, kStop + kStop, "ERR trailing characters"},
      {"form feed is not whitespace", cmd, "\f" + kStop, "ERR expected value"},
      {"no comments", cmd, "/**/" + kStop, "ERR expected value"},

      // Syntax messages.
      {"eof in object", cmd, R"({"command_type":"a")", "ERR EOF while parsing an object"},
      {"eof after comma", cmd, R"({"command_type":"a",)", "ERR EOF while parsing a value"},
      {"eof after colon", cmd, R"({"command_type":)", "ERR EOF while parsing a value"},
      {"eof in string", cmd, R"({"command_type":"a)", "ERR EOF while parsing a string"},
      {"missing colon", cmd, R"({"command_type" "a"})", "ERR expected `:`"},
      {"missing comma", cmd, R"({"command_type":"a" "payload":"b"})", "ERR expected `,` or `}`"},
      {"object trailing comma", cmd, R"({"command_type":"a","payload":"b",})", "ERR trailing comma"},
      {"non-string key", cmd, R"({1:2})", "ERR key must be a string"},
      {"misspelt literal", scan, R"({"refresh":ture})", "ERR expected ident"},
      {"cut literal", scan, R"({"refresh":tr)", "ERR EOF while parsing a value"},
      {"bad value char", scan, R"({"refresh":*})", "ERR expected value"},
      {"leading zero", bay, R"({"bay":01})", "ERR invalid number"},
      {"bare minus", bay, R"({"bay":-})", "ERR invalid number"},
      {"dot without digits", bay, R"({"bay":1.})", "ERR invalid number"},
      {"exponent without digits", bay, R"({"bay":1e+})", "ERR invalid number"},
      {"huge float", bay, R"({"bay":1e400})", "ERR number out of range"},
      {"bad escape", cmd, R"({"command_type":"\x"})", "ERR invalid escape"},
      {"bad hex digit", cmd, R"({"command_type":"\u12G4"})", "ERR invalid escape"},
      {"short hex at end", cmd, R"({"command_type":"\u12)", "ERR EOF while parsing a string"},
      {"raw control char", cmd, "{\"command_type\":\"a\tb\"}",
       "ERR control character (\\u0000-\\u001F) found while parsing a string"},
      {"lone trailing surrogate", cmd, R"({"command_type":"\udc00"})", "ERR lone leading surrogate in hex escape"},
      {"high surrogate alone", cmd, R"({"command_type":"\ud800x"})", "ERR unexpected end of hex escape"},
      {"high surrogate then non-u", cmd, R"({"command_type":"\ud800\n"})", "ERR unexpected end of hex escape"},
      {"high then high", cmd, R"({"command_type":"\ud800\ud800"})", "ERR lone leading surrogate in hex escape"},
      {"surrogate pair", cmd, R"({"command_type":"\ud83d\ude00","payload":"\/\u00e9"})",
       "{\"command_type\":\"\xF0\x9F\x98\x80\",\"payload\":\"/\xC3\xA9\"}"},
      {"NUL escape is text", cmd, R"({"command_type":"a\u0000b","payload":""})",
       R"({"command_type":"a\u0000b","payload":""})"},
      {"invalid UTF-8", cmd, "{\"command_type\":\"\xC3\x28\"}", "ERR invalid unicode code point"},
      {"UTF-8 surrogate bytes", cmd, "{\"command_type\":\"\xED\xA0\x80\"}", "ERR invalid unicode code point"},
      {"overlong UTF-8", cmd, "{\"command_type\":\"\xC0\xAF\"}", "ERR invalid unicode code point"},
  };
}

TEST(RecordReader, Table) {
  // The table is walked without stopping at a failure, and the label in `what` identifies the row
  // that failed.
  for (const auto& c : reader_cases()) {
    const std::string got = c.read(c.input);
    // rfind with position 0 only tests for the prefix. Rows that expect a record, and rows with a
    // fixed position, must match to the last character.
    if (c.exact_position || c.expected.rfind("ERR ", 0) != 0) {
      EXPECT_EQ(got, c.expected) << c.what;
    } else {
      EXPECT_TRUE(has_position_suffix(got, c.expected)) << c.what << "\n  got: " << got;
    }
  }
}

// In the third line the opening quote is column 1, the two bytes of the accented letter are 2 and
// 3, the closing quote is 4, the space is 5 and the x is 6. Counting characters instead would give
// 5.
TEST(RecordReader, PositionCountsLinesAndBytes) {
  // The fault (the 'x') sits on line 3; its column counts bytes, not characters.
  EXPECT_EQ(read_as<DaemonCommand>("{\"command_type\":\"a\",\n\"payload\":\n\"\xC3\xA9\" x}"),
            "ERR expected `,` or `}` at line 3 column 6");
  EXPECT_EQ(read_as<DaemonCommand>("{\n}"), "ERR missing field `command_type` at line 2 column 1");
}

TEST(RecordReader, PayloadFaultIsPositionedInItsOwnText) {
  // In this raw string \n and \" are still JSON escapes. Reading the command turns them into a
  // real line break and plain quotes, so the payload becomes a two-line text whose first line is
  // empty.
  auto command = read_record<DaemonCommand>(R"({"command_type":"nvme_farm_start","payload":"\n{\"board\":1}"})");
  ASSERT_TRUE(command);
  auto payload = read_record<StartNvmeFarmPayload>(command->payload);
  ASSERT_FALSE(payload);
  EXPECT_TRUE(payload.error().message.starts_with("invalid type: integer `1`, expected a string at line 2 column "))
      << payload.error().message;
}

// ---------------------------------------------------------------- writer

StickerConfig sample_sticker() {
  // Values follow the member order of StickerConfig, from hardware_version to port. All seven are
  // text, including those that look like numbers, so the writer puts each of them in quotes.
  return {"24w01", "Q2401/FO", "48", "1.33", "/dev/usb/lp0", "10.0.0.55", "9100"};
}

TEST(RecordWriter, ExactCompactForms) {
  struct Case {
    // Both sides are finished strings, so rows can mix record types without any type erasure.
    std::string got, expected;
  };
  // The nested braces of a USB payload stand, from the outside in, for the payload, its Bays, the
  // list and one Bay. An optional without a value is written as null and never left out, while a
  // map that is present but empty is written as {}. A duration that is NaN or infinite also
  // becomes null. A payload is a string holding a record that has already been written, which is
  // why its quotes appear with backslashes.
  const Case cases[] = {
      {to_json(DaemonCommand{"stop_all_workers", "{}"}), kStop},
      {to_json(DaemonCommand{"usb_worker_restart", to_json(StartUsbWorkerPayload{{{{1, "1-1"}}}})}),
       R"({"command_type":"usb_worker_restart","payload":"{\"bays\":{\"bays\":[{\"bay\":1,\"usbid\":\"1-1\"}]}}"})"},
      {to_json(StartUsbWorkerPayload{{{{1, "1-1"}, {2, "1-2"}}}}),
       R"({"bays":{"bays":[{"bay":1,"usbid":"1-1"},{"bay":2,"usbid":"1-2"}]}})"},
      {to_json(StartFlashWorkerPayload{3, "orin", true, false}),
       R"({"flash_num":3,"device_type":"orin","encrypted":true,"nvme_preflashed":false})"},
      {to_json(StartStickerPrinterPayload{sample_sticker(), {"1", "2"}}),
       R"({"sticker_config":{"hardware_version":"24w01","hardware_number":"Q2401/FO","input_voltage":"48",)"
       R"("current_draw":"1.33","printer_usb_location":"/dev/usb/lp0","ip":"10.0.0.55","port":"9100"},)"
       R"("serial_numbers":["1","2"]})"},
      {to_json(StartAppUpdatePayload{"a.deb"}), R"({"file_name":"a.deb"})"},
      {to_json(StartKelvoFlashPayload{"/i.iso", "/dev/sdb"}), R"({"iso_path":"/i.iso","device_path":"/dev/sdb"})"},
      {to_json(NvmeScanRequest{false}), R"({"refresh":false})"},
      {to_json(StartNvmeFarmPayload{"b", false, {}}), R"({"board":"b","encrypted":false,"bays":[]})"},
      {to_json(DaemonEvent{"daemon_ready", "{}"}), R"({"event_type":"daemon_ready","payload":"{}"})"},
      {to_json(ErrorResponse{"usb_monitor", "USB monitor failed. Auto Restarting.", {}, {}}),
       R"({"worker":"usb_monitor","message":"USB monitor failed. Auto Restarting.","action":null,"stderr":null})"},
      {to_json(ErrorResponse{"flasher", "m", "a", "line1\nline2 \"q\" \\"}),
       R"({"worker":"flasher","message":"m","action":"a","stderr":"line1\nline2 \"q\" \\"})"},
      {to_json(Devices{{{"1-2", "", {}, 0}, {"1-3", "Jetson", "123", 2}}}),
       R"({"devices":[{"id":"1-2","name":"","serial":null,"bay":0},{"id":"1-3","name":"Jetson","serial":"123","bay":2}]})"},
      {to_json(FlashResponse{true, {}, {}}), R"({"success":true,"flash_status":null,"device_errors":null})"},
      {to_json(FlashResponse{true, std::map<std::string, bool>{}, std::map<std::string, ParsedFlashError>{}}),
       R"({"success":true,"flash_status":{},"device_errors":{}})"},
      {to_json(FlashResponse{true, std::map<std::string, bool>{{"1-1", false}},
                             std::map<std::string, ParsedFlashError>{{"1-1", {"Flash script failed", {}}}}}),
       R"({"success":true,"flash_status":{"1-1":false},"device_errors":{"1-1":{"title":"Flash script failed","action":null}}})"},
      {to_json(PrintResponse{true}), R"({"success":true})"},
      {to_json(KelvoFlashProgress{5000000000ULL, 18446744073709551615ULL}),
       R"({"bytes_written":5000000000,"total_bytes":18446744073709551615})"},
      {to_json(KelvoFlashResponse{true, "/dev/sdb", {}}), R"({"success":true,"device_path":"/dev/sdb","message":null})"},
      {to_json(NvmeScanResponse{{}, {}, {"no dock"}}), R"({"bays":[],"boards":[],"warnings":["no dock"]})"},
      {to_json(NvmeBay{1, "nvme0n1", "pci-0000:01:00.0-nvme-1", "S1", {}, 8589934592ULL, "live", true, {}}),
       R"({"bay":1,"device":"nvme0n1","by_path":"pci-0000:01:00.0-nvme-1","serial":"S1","model":null,)"
       R"("size_bytes":8589934592,"state":"live","ready":true,"note":null})"},
      {to_json(NvmeBoard{"orin", "/opt/maelo/x", true}), R"({"name":"orin","path":"/opt/maelo/x","encrypted":true})"},
      {to_json(NvmeFarmProgress{2, "p", "running", {}}), R"({"bay":2,"by_path":"p","status":"running","message":null})"},
      {to_json(NvmeFarmResponse{false, {{1, "p", {}, false, std::numeric_limits<double>::infinity(), {}, "e"}}}),
       R"({"success":false,"results":[{"bay":1,"by_path":"p","serial":null,"success":false,)"
       R"("elapsed_secs":null,"log_path":null,"error":"e"}]})"},
      {to_json(NvmeBayResult{1, "p", {}, true, std::nan(""), {}, {}}),
       R"({"bay":1,"by_path":"p","serial":null,"success":true,"elapsed_secs":null,"log_path":null,"error":null})"},
      {to_json(NvmeBayResult{1, "p", {}, true, 12.25, "/l", {}}),
       R"({"bay":1,"by_path":"p","serial":null,"success":true,"elapsed_secs":12.25,"log_path":"/l","error":null})"},
  };
  // Rows carry no label, so a failure is recognised by the two texts it prints.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(RecordWriter, WholeSecondsStayNumbers) {
  const std::string text = to_json(NvmeBayResult{1, "p", {}, true, 3.0, {}, {}});
  // The comma in the searched text closes the number. Without it, 3.01 would match as well.
  EXPECT_NE(text.find(R"("elapsed_secs":3.0,)"), std::string::npos) << text;
}

TEST(RecordWriter, PayloadSurvivesTwoLevelsOfEscaping) {
  // Holds the characters that change at both levels. The line break is written as \n in the inner
  // text, and the backslash of that escape is doubled when the text becomes the event's payload.
  const ErrorResponse inner{"flasher", "failed", std::nullopt, "a \"quoted\"\\ line\nnext\x01"};
  const std::string event = to_json(DaemonEvent{"error_event", to_json(inner)});
  // Reading undoes the levels in reverse order: the envelope gives back the inner text, and only
  // that text can be read as an ErrorResponse.
  auto envelope = read_record<DaemonEvent>(event);
  ASSERT_TRUE(envelope);
  auto payload = read_record<ErrorResponse>(envelope->payload);
  ASSERT_TRUE(payload);
  // Equality of the whole record also shows that the absent action comes back absent and not as
  // empty text.
  EXPECT_EQ(*payload, inner);
}

TEST(RecordWriter, PrettyForm) {
  // Only layout differs from the compact form: one member or element per line, two spaces per
  // level and one space after the colon.
  EXPECT_EQ(to_json_pretty(StartUsbWorkerPayload{{{{1, "1-1"}}}}),
            "{\n"
            "  \"bays\": {\n"
            "    \"bays\": [\n"
            "      {\n"
            "        \"bay\": 1,\n"
            "        \"usbid\": \"1-1\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // An empty list takes no lines of its own, even in this form.
  EXPECT_EQ(to_json_pretty(Bays{}), "{\n  \"bays\": []\n}");
  EXPECT_EQ(to_json_pretty(StickerConfig{"\xC2\xB0", "a\nb", "", "", "", "", ""}),
            "{\n  \"hardware_version\": \"\xC2\xB0\",\n  \"hardware_number\": \"a\\nb\",\n"
            "  \"input_voltage\": \"\",\n  \"current_draw\": \"\",\n  \"printer_usb_location\": \"\",\n"
            "  \"ip\": \"\",\n  \"port\": \"\"\n}");
  // An empty map and a missing one must stay distinguishable. A bare {} gives an optional without
  // a value, so the empty map has to be spelt with its type.
  EXPECT_EQ(to_json_pretty(FlashResponse{true, std::map<std::string, bool>{}, {}}),
            "{\n  \"success\": true,\n  \"flash_status\": {},\n  \"device_errors\": null\n}");
}

// ---------------------------------------------------------------- round trips

// Texts that stress the escapes: quotes, backslashes, every control byte,
// "/", DEL and non-ASCII.
std::string awkward_text() {
  std::string s = "q\"b\\s/d\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Appending one char at a time includes the NUL byte, at which a string literal converted to
  // std::string would end.
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  return s;
}

template <class T>
void expect_round_trip(const T& record) {
  const std::string text = to_json(record);
  auto back = read_record<T>(text);
  ASSERT_TRUE(back) << text << "\n" << back.error().message;
  // Records passed in must hold finite durations. NaN and infinity are written as null and so
  // can't come back as the same number, and NaN doesn't even equal itself.
  EXPECT_EQ(*back, record) << text;
  // The pretty form reads back the same, and writing it again is compact.
  auto from_pretty = read_record<T>(to_json_pretty(record));
  ASSERT_TRUE(from_pretty) << from_pretty.error().message;
  // Comparing the rewritten text proves that the pretty form lost nothing the compact writer would
  // show.
  EXPECT_EQ(to_json(*from_pretty), text);
}

// New record types need a line here, as nothing enumerates them. The values cover limits, absent
// and present optionals, and the awkward text in as many members as possible.
TEST(RecordRoundTrip, EveryRecord) {
  const std::string t = awkward_text();
  // The awkward text is escaped twice here, once in the inner record and once more as the
  // command's payload.
  expect_round_trip(DaemonCommand{t, to_json(StartAppUpdatePayload{t})});
  expect_round_trip(DaemonEvent{t, "{}"});
  expect_round_trip(Bay{4294967295u, t});
  // Two equal bays must both survive, since the list is neither merged nor checked for duplicates.
  expect_round_trip(Bays{{{1, "1-1"}, {1, "1-1"}}});
  expect_round_trip(StartUsbWorkerPayload{{{{1, "1-1"}, {2, t}}}});
  expect_round_trip(StartFlashWorkerPayload{0, t, true, true});
  expect_round_trip(StickerConfig{t, "b", "c", "d", "e", "f", "g"});
  expect_round_trip(StartStickerPrinterPayload{sample_sticker(), {t, "", "x"}});
  expect_round_trip(StartAppUpdatePayload{t});
  expect_round_trip(StartKelvoFlashPayload{t, "/dev/sdb"});
  expect_round_trip(NvmeScanRequest{false});
  expect_round_trip(NvmeScanRequest{true});
  expect_round_trip(StartNvmeFarmPayload{t, true, {1, 2, 4294967295u}});
  expect_round_trip(ErrorResponse{t, t, t, {}});
  expect_round_trip(Devices{{{"1-1", t, "123", 0}, {"1-2", "", {}, 7}}});
  expect_round_trip(Device{"1-1", "", {}, 0});
  // The awkward text is used as a map key too, so keys have to be escaped and read back like
  // values.
  expect_round_trip(FlashResponse{true, std::map<std::string, bool>{{t, true}, {"b", false}},
                                  std::map<std::string, ParsedFlashError>{{"b", {t, t}}}});
  expect_round_trip(FlashResponse{false, {}, {}});
  expect_round_trip(ParsedFlashError{t, {}});
  expect_round_trip(PrintResponse{true});
  // The largest u64 has no exact double. A path through floating point would turn
  // 18446744073709551615 into 18446744073709551616 and be noticed.
  expect_round_trip(KelvoFlashProgress{0, std::numeric_limits<std::uint64_t>::max()});
  expect_round_trip(KelvoFlashResponse{false, t, t});
  // 1ULL << 40 is 1099511627776, more than 32 bits can hold, so a size cut to u32 would show up as
  // a difference.
  expect_round_trip(NvmeScanResponse{{{1, "nvme0n1", t, "S", "M", 1ULL << 40, "live", true, {}}},
                                     {{"orin", t, false}},
                                     {t}});
  expect_round_trip(NvmeBay{2, "d", "p", {}, {}, 0, "dead", false, t});
  expect_round_trip(NvmeBoard{t, t, true});
  expect_round_trip(NvmeFarmProgress{1, t, "failed", t});
  // 0.1 has no exact binary form and 1e300 is far beyond the integers, so both need a writer that
  // emits enough digits to read back the same double.
  expect_round_trip(NvmeFarmResponse{true, {{1, "p", "s", true, 0.1, "/l", {}}, {2, t, {}, false, 1e300, {}, t}}});
  expect_round_trip(NvmeBayResult{1, "p", {}, true, 123456.789, {}, {}});
}

TEST(RecordRoundTrip, WriterNormalisesWhatWasRead) {
  // The input has its keys in reverse order, extra spacing and an unknown list. The record keeps
  // none of these, so writing it gives the plain compact bay.
  const std::string spaced = " {\n  \"usbid\" : \"1-1\" ,\n  \"bay\" : 1 , \"extra\": [1, 2]\n}\n";
  auto b = read_record<Bay>(spaced);
  ASSERT_TRUE(b);
  EXPECT_EQ(to_json(*b), kBay);
}

// ---------------------------------------------------------------- log form

TEST(RecordLogForm, Table) {
  struct Case {
    std::string got, expected;
  };
  const Case cases[] = {
      {to_log(Device{"1-2", "", {}, 0}), R"(Device { id: "1-2", name: "", serial: None, bay: 0 })"},
      {to_log(Devices{}), "Devices { devices: [] }"},
      {to_log(Devices{{{"1-1", "Jetson", "42", 1}, {"1-2", "", {}, 0}}}),
       R"(Devices { devices: [Device { id: "1-1", name: "Jetson", serial: Some("42"), bay: 1 }, )"
       R"(Device { id: "1-2", name: "", serial: None, bay: 0 }] })"},
      {to_log(Device{"a\"b\\", std::string("x\ny\t\x01\x7F\0z", 8), {}, 3}),
       R"(Device { id: "a\"b\\", name: "x\ny\t\u{1}\u{7f}\0z", serial: None, bay: 3 })"},
      {to_log(NvmeBay{1, "nvme0n1", "pci-1", "S1", {}, 512, "live", true, {}}),
       R"(NvmeBay { bay: 1, device: "nvme0n1", by_path: "pci-1", serial: Some("S1"), model: None, )"
       R"(size_bytes: 512, state: "live", ready: true, note: None })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// ---------------------------------------------------------------- hostile input

// Every outcome is a record or one error text with one position suffix; the
// text goes back over the bus, so it must be valid UTF-8 too.
template <class T>
void expect_record_or_error(std::string_view text) {
  auto r = read_record<T>(text);
  // A mutated text may still be a valid record, and its content isn't examined then. What matters
  // is that reading came to an end.
  if (r) return;
  const std::string& m = r.error().message;
  // A message can quote input that itself contains " at line ", so the last occurrence is taken as
  // the start of the position.
  const std::size_t at = m.rfind(" at line ");
  EXPECT_TRUE(at != std::string::npos && at > 0 && is_position_suffix(std::string_view(m).substr(at)) &&
              m.find('\n') == std::string::npos && maelo::text::is_valid_utf8(m))
      << m;
}

TEST(RecordHostileInput, DeepNestingUnderUnknownKeyIsSkippedWithoutRecursion) {
  const std::size_t depth = 1'000'000;
  // A million levels each way, correctly balanced, so that depth is the only unusual thing about
  // the text.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  // The fields after the deep value must still be read, which shows that skipping stopped at
  // exactly the matching bracket. The generic parser, by contrast, refuses arrays nested deeper
  // than 128.
  EXPECT_EQ(read_as<DaemonCommand>(R"({"x":)" + deep + R"(,"command_type":"a","payload":"b"})"), kAB);
  std::string deep_objects;
  // 100000 objects are opened around a single 1 and closed by as many braces in the next
  // statement. This checks that objects are skipped as deeply as arrays.
  for (std::size_t i = 0; i < depth / 10; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(depth / 10, '}');
  // The record has no refresh of its own, so the default true appears, and the skipped member
  // leaves no trace.
  EXPECT_EQ(read_as<NvmeScanRequest>(R"({"x":)" + deep_objects + "}"), R"({"refresh":true})");
  EXPECT_TRUE(has_position_suffix(read_as<DaemonCommand>(R"({"x":)" + std::string(depth, '[')),
                                  "ERR EOF while parsing a list"));
}

TEST(RecordHostileInput, DeepNestingInPlaceOfARecord) {
  // The first bracket opens the command's positional form, and the second stands where the text of
  // command_type belongs. For the USB payload, four brackets open the payload, its Bays, the list
  // and a Bay, and the fifth stands where the bay number belongs. Nesting in known fields is thus
  // limited by the record's own shape.
  const std::string deep(1'000'000, '[');
  EXPECT_TRUE(has_position_suffix(read_as<DaemonCommand>(deep), "ERR invalid type: sequence, expected a string"));
  // Each level opens the positional form of the next nested record, down to
  // the bay number.
  EXPECT_TRUE(has_position_suffix(read_as<StartUsbWorkerPayload>(deep), "ERR invalid type: sequence, expected u32"));
}

TEST(RecordHostileInput, LargeTexts) {
  // This is 8388608 bytes, passed through a single string field.
  const std::string big(8u << 20, 'a');
  auto r = read_record<DaemonCommand>(R"({"command_type":")" + big + R"(","payload":"{}"})");
  ASSERT_TRUE(r);
  // Comparing sizes keeps a failure from printing megabytes of text.
  EXPECT_EQ(r->command_type.size(), big.size());
  std::string many = "[";
  for (int i = 0; i < 200000; ++i) many += "4294967295,";
  // The final element has no comma after it, because the reader refuses a trailing comma. It also
  // makes the count 200001.
  many += "1]";
  auto farm_payload = read_record<StartNvmeFarmPayload>(R"({"board":"b","encrypted":true,"bays":)" + many + "}");
  ASSERT_TRUE(farm_payload);
  EXPECT_EQ(farm_payload->bays.size(), 200001u);
}

TEST(RecordHostileInput, MutatedTextsNeverCrash) {
  // The first three seeds are valid texts from the writer or equal to its output. The fourth leads
  // through a skipped unknown value before a known field, and the last through nested positional
  // arrays.
  const std::vector<std::string> seeds = {
      kStop,
      to_json(DaemonCommand{"usb_worker_restart", to_json(StartUsbWorkerPayload{{{{1, "1-1"}, {2, "1-2"}}}})}),
      to_json(StartStickerPrinterPayload{sample_sticker(), {"1", "\xC3\xA9\\u00e9"}}),
      R"({"x":[{"y":[1e5,-0.5,true,null,"\ud83d\ude00"]}],"refresh":false})",
      R"([["a",[1,2]],{"bays":[3]}])",
  };
  // Bytes are drawn one at a time, so pieces such as C3 or ED usually land without their partners
  // and produce invalid UTF-8.
  const std::string alphabet = "{}[]\",:\\ntrufalse0123456789-+.eE \t\r\n\x01\x7F\xC3\xA9\xED\xA0\x80u";
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(20261216);
  for (int i = 0; i < mutation_rounds(); ++i) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A cut can leave nothing, and the remaining edits are then dropped. The empty text is still
    // read below.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      // The position may equal the size, which is valid for inserting at the end and for a cut
      // that removes nothing. Erasing and overwriting need an existing byte and check for it
      // themselves.
      const std::size_t at = rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        case 2: if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()]; break;
        // Keeps only the part before the position, like a text that broke off in transit.
        case 3: s = s.substr(0, at); break;
      }
    }
    // The same text goes to five record types, because each takes it along a different path: plain
    // text fields, nested lists, a record inside a record, a defaulted boolean and optional maps.
    expect_record_or_error<DaemonCommand>(s);
    expect_record_or_error<StartUsbWorkerPayload>(s);
    expect_record_or_error<StartStickerPrinterPayload>(s);
    expect_record_or_error<NvmeScanRequest>(s);
    expect_record_or_error<FlashResponse>(s);
    // The helper doesn't print its input, so the text is reported here. Returning at once keeps
    // one fault from filling the output with the rounds that remain.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "input: " << s;
      return;
    }
  }
}

}  // namespace
}  // namespace maelo
