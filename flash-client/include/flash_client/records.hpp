/*
 * Defines the JSON messages that pass between the station and the daemon, and tells the generic
 * JSON code how to walk them. Data nests in two stages: a payload record becomes JSON text, that
 * text goes as a string into an envelope, and the envelope becomes JSON in turn. A receiver reads
 * the envelope first and then, by the type name beside it, the payload text. The second half pairs
 * the structs with Record specialisations that hold a name and a tuple of member pointers. Struct
 * and table must change together, since a member missing from its table is unknown to the JSON
 * code.
 */
#pragma once
// The records that travel between the station application and the daemon,
// and the D-Bus names under which the daemon serves them.
//
// Every record here is a plain struct; its field order is the declaration
// order, which fixes the writer's key order, the order in which absent
// fields are reported, and the element order of the positional (array) form.
//
// API (templates, defined in json_record.hpp, work for every record here and
// for any other struct that specialises maelo::json::Record):
//   std::string maelo::to_json(const T&)          compact JSON text
//   std::string maelo::to_json_pretty(const T&)   two-space indented JSON text
//   Result<T>   maelo::read_record<T>(text)       record, or one error text
//                                                 "<message> at line L column C"
//   std::string maelo::to_log(const T&)           one-line log form
//
//   auto cmd = maelo::read_record<maelo::DaemonCommand>(text);
//   if (!cmd) log(cmd.error().message);
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "flash_client/json_record.hpp"
#include "flash_client/result.hpp"

namespace maelo {

// ---- D-Bus names of the daemon ----
inline constexpr char kDaemonBusName[] = "ai.zorvik.flashworker";
// A call to the daemon needs the three names together: the bus name picks the process, this path
// the object inside it, and the interface the group of methods and signals. A path is written with
// slashes where the other two use dots.
inline constexpr char kDaemonObjectPath[] = "/ai/zorvik/flashworker";
// As char arrays these names end in NUL and can go straight to a C call; the string_view constants
// below carry a length instead, and their type does not promise a NUL.
inline constexpr char kDaemonInterface[] = "ai.zorvik.flashworker.FlashInterface";

// ---- command and event type names ----
namespace command_type {
// These texts are the values of DaemonCommand::command_type on the wire. Renaming a constant is
// harmless, but changing its text breaks a peer that still uses the old one.
inline constexpr std::string_view usb_worker_restart = "usb_worker_restart";
inline constexpr std::string_view flash_worker_start_flash = "flash_worker_start_flash";
inline constexpr std::string_view flash_worker_restart_flash = "flash_worker_restart_flash";
inline constexpr std::string_view flash_worker_stop_flash = "flash_worker_stop_flash";
inline constexpr std::string_view sticker_worker_start_print = "sticker_worker_start_print";
inline constexpr std::string_view sticker_worker_restart_print = "sticker_worker_restart_print";
inline constexpr std::string_view update_app_start = "update_app_start";
inline constexpr std::string_view kelvo_flasher_start = "kelvo_flasher_start";
inline constexpr std::string_view kelvo_flasher_stop = "kelvo_flasher_stop";
inline constexpr std::string_view nvme_farm_scan = "nvme_farm_scan";
inline constexpr std::string_view nvme_farm_start = "nvme_farm_start";
inline constexpr std::string_view nvme_farm_stop = "nvme_farm_stop";
inline constexpr std::string_view stop_all_workers = "stop_all_workers";
}  // namespace command_type

namespace event_type {
// Values of DaemonEvent::event_type. Compare the whole text: "flash_event" is also the tail of
// "start_flash_event" and "kelvo_flash_event", which are separate events.
inline constexpr std::string_view daemon_ready = "daemon_ready";
inline constexpr std::string_view error_event = "error_event";
inline constexpr std::string_view usb_change = "usb_change";
inline constexpr std::string_view start_flash_event = "start_flash_event";
inline constexpr std::string_view flash_event = "flash_event";
inline constexpr std::string_view print_event = "print_event";
inline constexpr std::string_view kelvo_flash_progress = "kelvo_flash_progress";
inline constexpr std::string_view kelvo_flash_event = "kelvo_flash_event";
inline constexpr std::string_view nvme_scan_event = "nvme_scan_event";
inline constexpr std::string_view nvme_farm_progress = "nvme_farm_progress";
inline constexpr std::string_view nvme_farm_event = "nvme_farm_event";
}  // namespace event_type

// ---- envelopes ----
struct DaemonCommand {
  // A plain string, so the struct can also hold a name that is not in the command_type list;
  // whoever dispatches on it needs a branch for that.
  std::string command_type;
  // This is JSON text inside a JSON string, so its quotes are escaped when the envelope is
  // written: a scan request becomes
  // {"command_type":"nvme_farm_scan","payload":"{\"refresh\":true}"}.
  std::string payload;  // JSON text of the payload record ("{}" when none)
  bool operator==(const DaemonCommand&) const = default;
};

// The same two-stage shape as DaemonCommand, but with the key event_type in place of command_type,
// so the two envelopes are not interchangeable.
struct DaemonEvent {
  std::string event_type;
  std::string payload;  // compact JSON text of the payload record, "{}" when empty
  // Compares the payload as text: two payloads with the same content but other spacing or key
  // order count as different.
  bool operator==(const DaemonEvent&) const = default;
};

// ---- command payloads ----
struct Bay {
  // The 0 is just the start value of a fresh struct; nothing marks it as "not set".
  std::uint32_t bay = 0;
  std::string usbid;
  bool operator==(const Bay&) const = default;
};

// Wraps the list in an object, so its JSON is {"bays":[...]} and not a bare array.
struct Bays {
  std::vector<Bay> bays;
  bool operator==(const Bays&) const = default;
};

// The member is a Bays and not a vector, so the key appears twice:
// {"bays":{"bays":[{"bay":1,"usbid":"1-2"}]}}.
struct StartUsbWorkerPayload {
  Bays bays;
  bool operator==(const StartUsbWorkerPayload&) const = default;
};

// The initial values serve structs built in code. The field table gives these members no default
// for an absent key, unlike NvmeScanRequest::refresh.
struct StartFlashWorkerPayload {
  std::uint32_t flash_num = 0;
  std::string device_type;
  bool encrypted = false;
  bool nvme_preflashed = false;
  bool operator==(const StartFlashWorkerPayload&) const = default;
};

// The values are text, the numeric-looking ones too: a port of 80 travels as "80", not as the
// number 80.
struct StickerConfig {
  std::string hardware_version;
  std::string hardware_number;
  std::string input_voltage;
  std::string current_draw;
  std::string printer_usb_location;
  std::string ip;
  std::string port;
  bool operator==(const StickerConfig&) const = default;
};

// The configuration is a nested object next to the list; the vector keeps the serial numbers in
// the order given.
struct StartStickerPrinterPayload {
  StickerConfig sticker_config;
  std::vector<std::string> serial_numbers;
  bool operator==(const StartStickerPrinterPayload&) const = default;
};

struct StartAppUpdatePayload {
  std::string file_name;
  bool operator==(const StartAppUpdatePayload&) const = default;
};

// The two neighbouring strings have the same type, so positional initialisation with the paths
// swapped still compiles. Naming the members avoids the mix-up.
struct StartKelvoFlashPayload {
  std::string iso_path;
  std::string device_path;
  bool operator==(const StartKelvoFlashPayload&) const = default;
};

// Because of the default, the payload "{}" asks for a refresh; a sender has to write false
// explicitly to turn it off.
struct NvmeScanRequest {
  bool refresh = true;  // the default when the key is absent
  bool operator==(const NvmeScanRequest&) const = default;
};

struct StartNvmeFarmPayload {
  std::string board;
  bool encrypted = false;
  // Bare numbers, as in "bays":[1,2], unlike the Bay objects inside Bays that share the key name.
  std::vector<std::uint32_t> bays;
  bool operator==(const StartNvmeFarmPayload&) const = default;
};

// ---- event payloads ----
struct ErrorResponse {
  std::string worker;
  std::string message;
  // An empty optional and an empty string are different values here, and the comparison below
  // tells them apart.
  std::optional<std::string> action;
  std::optional<std::string> stderr;  // glibc defines the stdio macro as itself, so the name is usable here
  bool operator==(const ErrorResponse&) const = default;
};

struct Device {
  std::string id;
  std::string name;
  std::optional<std::string> serial;
  std::uint32_t bay = 0;
  bool operator==(const Device&) const = default;
};

// An object around the list, as with Bays; no devices is an empty vector, not an absent one.
struct Devices {
  std::vector<Device> devices;
  bool operator==(const Devices&) const = default;
};

// Serves as the map value in FlashResponse::device_errors; the title is required while the action
// may be missing.
struct ParsedFlashError {
  std::string title;
  std::optional<std::string> action;
  bool operator==(const ParsedFlashError&) const = default;
};

struct FlashResponse {
  bool success = false;
  // No map at all differs from an empty map. std::map iterates in text order of its keys, so "10"
  // comes before "2", and the order of insertion plays no part in comparison.
  std::optional<std::map<std::string, bool>> flash_status;
  std::optional<std::map<std::string, ParsedFlashError>> device_errors;
  bool operator==(const FlashResponse&) const = default;
};

struct PrintResponse {
  bool success = false;
  bool operator==(const PrintResponse&) const = default;
};

// The counters are 64 bits wide since 32 bits end just below 4 GiB. Both start at 0, so code that
// derives a percentage has to handle a total of 0 before dividing.
struct KelvoFlashProgress {
  std::uint64_t bytes_written = 0;
  std::uint64_t total_bytes = 0;
  bool operator==(const KelvoFlashProgress&) const = default;
};

struct KelvoFlashResponse {
  // Starts as false, so a response that is built but not filled in reads as a failure.
  bool success = false;
  std::string device_path;
  std::optional<std::string> message;
  bool operator==(const KelvoFlashResponse&) const = default;
};

struct NvmeBay {
  std::uint32_t bay = 0;
  std::string device;
  std::string by_path;
  std::optional<std::string> serial;
  std::optional<std::string> model;
  // 64 bits, as for the progress counters: drive sizes exceed what 32 bits can count.
  std::uint64_t size_bytes = 0;
  std::string state;
  // Carried separately from state; the struct does not tie the two together, so a writer must set
  // both consistently.
  bool ready = false;
  std::optional<std::string> note;
  bool operator==(const NvmeBay&) const = default;
};

struct NvmeBoard {
  std::string name;
  std::string path;
  bool encrypted = false;
  bool operator==(const NvmeBoard&) const = default;
};

// None of the lists is optional: a scan that finds nothing is expressed by empty vectors.
struct NvmeScanResponse {
  std::vector<NvmeBay> bays;
  std::vector<NvmeBoard> boards;
  std::vector<std::string> warnings;
  bool operator==(const NvmeScanResponse&) const = default;
};

// Shares bay and by_path with NvmeBay and NvmeBayResult, which lets a reader match progress to the
// scanned bay and to its final result.
struct NvmeFarmProgress {
  std::uint32_t bay = 0;
  std::string by_path;
  std::string status;  // "running", "ok" or "failed"
  std::optional<std::string> message;
  bool operator==(const NvmeFarmProgress&) const = default;
};

struct NvmeBayResult {
  std::uint32_t bay = 0;
  std::string by_path;
  std::optional<std::string> serial;
  bool success = false;
  double elapsed_secs = 0;  // written as null when not finite
  std::optional<std::string> log_path;
  std::optional<std::string> error;
  // The double is compared with ==, so a record whose elapsed_secs is NaN is not equal even to
  // itself.
  bool operator==(const NvmeBayResult&) const = default;
};

// The overall flag stands beside the per-bay flags and is not computed from them here; the writer
// has to keep them in agreement.
struct NvmeFarmResponse {
  bool success = false;
  std::vector<NvmeBayResult> results;
  bool operator==(const NvmeFarmResponse&) const = default;
};

}  // namespace maelo

// ---- field tables: JSON names and declaration order ----
#define MAELO_F(T, m) ::maelo::json::field(#m, &T::m)

// The unqualified struct names in the table resolve because a specialisation's body is looked up
// in maelo::json and then in maelo. MAELO_F turns the member's name into the JSON key, so renaming
// a member in a table built with it also changes the wire format.
template <> struct maelo::json::Record<maelo::DaemonCommand> {
  static constexpr std::string_view name = "DaemonCommand";
  static constexpr auto fields = std::tuple{MAELO_F(DaemonCommand, command_type), MAELO_F(DaemonCommand, payload)};
};
template <> struct maelo::json::Record<maelo::DaemonEvent> {
  static constexpr std::string_view name = "DaemonEvent";
  static constexpr auto fields = std::tuple{MAELO_F(DaemonEvent, event_type), MAELO_F(DaemonEvent, payload)};
};
// In positional form the tuple order counts: a bay is [1,"1-2"], number first. Swapping entries
// here would change what such an array means.
template <> struct maelo::json::Record<maelo::Bay> {
  static constexpr std::string_view name = "Bay";
  static constexpr auto fields = std::tuple{MAELO_F(Bay, bay), MAELO_F(Bay, usbid)};
};
template <> struct maelo::json::Record<maelo::Bays> {
  static constexpr std::string_view name = "Bays";
  static constexpr auto fields = std::tuple{MAELO_F(Bays, bays)};
};
// Describes just the outer "bays" key; the inner one comes from the Record of Bays.
template <> struct maelo::json::Record<maelo::StartUsbWorkerPayload> {
  static constexpr std::string_view name = "StartUsbWorkerPayload";
  static constexpr auto fields = std::tuple{MAELO_F(StartUsbWorkerPayload, bays)};
};
template <> struct maelo::json::Record<maelo::StartFlashWorkerPayload> {
  static constexpr std::string_view name = "StartFlashWorkerPayload";
  static constexpr auto fields =
      std::tuple{MAELO_F(StartFlashWorkerPayload, flash_num), MAELO_F(StartFlashWorkerPayload, device_type),
                 MAELO_F(StartFlashWorkerPayload, encrypted), MAELO_F(StartFlashWorkerPayload, nvme_preflashed)};
};
// Adding a member in the middle shifts the positions after it: port is element 6 in the array
// form, counted from 0.
template <> struct maelo::json::Record<maelo::StickerConfig> {
  static constexpr std::string_view name = "StickerConfig";
  static constexpr auto fields = std::tuple{
      MAELO_F(StickerConfig, hardware_version),     MAELO_F(StickerConfig, hardware_number),
      MAELO_F(StickerConfig, input_voltage),        MAELO_F(StickerConfig, current_draw),
      MAELO_F(StickerConfig, printer_usb_location), MAELO_F(StickerConfig, ip),
      MAELO_F(StickerConfig, port)};
};
template <> struct maelo::json::Record<maelo::StartStickerPrinterPayload> {
  static constexpr std::string_view name = "StartStickerPrinterPayload";
  static constexpr auto fields = std::tuple{MAELO_F(StartStickerPrinterPayload, sticker_config),
                                            MAELO_F(StartStickerPrinterPayload, serial_numbers)};
};
template <> struct maelo::json::Record<maelo::StartAppUpdatePayload> {
  static constexpr std::string_view name = "StartAppUpdatePayload";
  static constexpr auto fields = std::tuple{MAELO_F(StartAppUpdatePayload, file_name)};
};
template <> struct maelo::json::Record<maelo::StartKelvoFlashPayload> {
  static constexpr std::string_view name = "StartKelvoFlashPayload";
  static constexpr auto fields =
      std::tuple{MAELO_F(StartKelvoFlashPayload, iso_path), MAELO_F(StartKelvoFlashPayload, device_path)};
};
// The key is a literal here, not derived by MAELO_F, so it must be kept equal to the member's name
// by hand. field_with_default is what lets the key be absent.
template <> struct maelo::json::Record<maelo::NvmeScanRequest> {
  static constexpr std::string_view name = "NvmeScanRequest";
  static constexpr auto fields =
      std::tuple{::maelo::json::field_with_default("refresh", &NvmeScanRequest::refresh)};
};
template <> struct maelo::json::Record<maelo::StartNvmeFarmPayload> {
  static constexpr std::string_view name = "StartNvmeFarmPayload";
  static constexpr auto fields = std::tuple{MAELO_F(StartNvmeFarmPayload, board),
                                            MAELO_F(StartNvmeFarmPayload, encrypted),
                                            MAELO_F(StartNvmeFarmPayload, bays)};
};

// The preprocessor does not expand an operand of #, so the last key is "stderr" whatever the stdio
// macro expands to.
template <> struct maelo::json::Record<maelo::ErrorResponse> {
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr auto fields =
      std::tuple{MAELO_F(ErrorResponse, worker), MAELO_F(ErrorResponse, message), MAELO_F(ErrorResponse, action),
                 MAELO_F(ErrorResponse, stderr)};
};
template <> struct maelo::json::Record<maelo::Device> {
  static constexpr std::string_view name = "Device";
  static constexpr auto fields =
      std::tuple{MAELO_F(Device, id), MAELO_F(Device, name), MAELO_F(Device, serial), MAELO_F(Device, bay)};
};
template <> struct maelo::json::Record<maelo::Devices> {
  static constexpr std::string_view name = "Devices";
  static constexpr auto fields = std::tuple{MAELO_F(Devices, devices)};
};
template <> struct maelo::json::Record<maelo::ParsedFlashError> {
  static constexpr std::string_view name = "ParsedFlashError";
  static constexpr auto fields = std::tuple{MAELO_F(ParsedFlashError, title), MAELO_F(ParsedFlashError, action)};
};
template <> struct maelo::json::Record<maelo::FlashResponse> {
  static constexpr std::string_view name = "FlashResponse";
  static constexpr auto fields = std::tuple{MAELO_F(FlashResponse, success), MAELO_F(FlashResponse, flash_status),
                                            MAELO_F(FlashResponse, device_errors)};
};
template <> struct maelo::json::Record<maelo::PrintResponse> {
  static constexpr std::string_view name = "PrintResponse";
  static constexpr auto fields = std::tuple{MAELO_F(PrintResponse, success)};
};
template <> struct maelo::json::Record<maelo::KelvoFlashProgress> {
  static constexpr std::string_view name = "KelvoFlashProgress";
  static constexpr auto fields =
      std::tuple{MAELO_F(KelvoFlashProgress, bytes_written), MAELO_F(KelvoFlashProgress, total_bytes)};
};
template <> struct maelo::json::Record<maelo::KelvoFlashResponse> {
  static constexpr std::string_view name = "KelvoFlashResponse";
  static constexpr auto fields = std::tuple{MAELO_F(KelvoFlashResponse, success),
                                            MAELO_F(KelvoFlashResponse, device_path),
                                            MAELO_F(KelvoFlashResponse, message)};
};
// Nine entries in the struct's order: in the array form bay is element 0, size_bytes element 5 and
// note element 8.
template <> struct maelo::json::Record<maelo::NvmeBay> {
  static constexpr std::string_view name = "NvmeBay";
  static constexpr auto fields = std::tuple{
      MAELO_F(NvmeBay, bay),        MAELO_F(NvmeBay, device), MAELO_F(NvmeBay, by_path),
      MAELO_F(NvmeBay, serial),     MAELO_F(NvmeBay, model),  MAELO_F(NvmeBay, size_bytes),
      MAELO_F(NvmeBay, state),      MAELO_F(NvmeBay, ready),  MAELO_F(NvmeBay, note)};
};
template <> struct maelo::json::Record<maelo::NvmeBoard> {
  static constexpr std::string_view name = "NvmeBoard";
  static constexpr auto fields =
      std::tuple{MAELO_F(NvmeBoard, name), MAELO_F(NvmeBoard, path), MAELO_F(NvmeBoard, encrypted)};
};
template <> struct maelo::json::Record<maelo::NvmeScanResponse> {
  static constexpr std::string_view name = "NvmeScanResponse";
  static constexpr auto fields = std::tuple{MAELO_F(NvmeScanResponse, bays), MAELO_F(NvmeScanResponse, boards),
                                            MAELO_F(NvmeScanResponse, warnings)};
};
template <> struct maelo::json::Record<maelo::NvmeFarmProgress> {
  static constexpr std::string_view name = "NvmeFarmProgress";
  static constexpr auto fields = std::tuple{MAELO_F(NvmeFarmProgress, bay), MAELO_F(NvmeFarmProgress, by_path),
                                            MAELO_F(NvmeFarmProgress, status), MAELO_F(NvmeFarmProgress, message)};
};
// The order differs from NvmeBay after serial: here element 3 is success and element 4
// elapsed_secs.
template <> struct maelo::json::Record<maelo::NvmeBayResult> {
  static constexpr std::string_view name = "NvmeBayResult";
  static constexpr auto fields = std::tuple{
      MAELO_F(NvmeBayResult, bay),          MAELO_F(NvmeBayResult, by_path),  MAELO_F(NvmeBayResult, serial),
      MAELO_F(NvmeBayResult, success),      MAELO_F(NvmeBayResult, elapsed_secs),
      MAELO_F(NvmeBayResult, log_path),     MAELO_F(NvmeBayResult, error)};
};
// The elements of results are described by the NvmeBayResult table above, which must be declared
// before code that instantiates the JSON templates for this record.
template <> struct maelo::json::Record<maelo::NvmeFarmResponse> {
  static constexpr std::string_view name = "NvmeFarmResponse";
  static constexpr auto fields =
      std::tuple{MAELO_F(NvmeFarmResponse, success), MAELO_F(NvmeFarmResponse, results)};
};

#undef MAELO_F
