#include "flash_client/records.hpp"

// The readers and writers are templates over the field tables in the header;
// instantiating the envelopes here keeps the table definitions checked even
// in builds that use none of them yet.
namespace maelo {
template Result<DaemonCommand> read_record<DaemonCommand>(std::string_view);
template std::string to_json<DaemonCommand>(const DaemonCommand&);
template std::string to_json<DaemonEvent>(const DaemonEvent&);
}  // namespace maelo
