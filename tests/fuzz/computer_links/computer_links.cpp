// Arbitrary bytes through the readers of what other computers and files hand the computer
// links: the answer of GET /pair, the answer of POST /pair/confirm, computer-links.json with its
// validation, and the TXT rules of a resolved nearby service (the first byte picks the reader).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "computer_control/computer_control.h"

namespace {

using namespace computer_control;

// TXT items split at NUL bytes, "key=value" or a bare key, as a DNS-SD TXT record carries them.
ResolvedService service_from(std::string_view bytes) {
  ResolvedService s;
  s.full_name = "Fuzz ._brisquell._tcp.local";
  s.port = bytes.empty() ? 0 : (bytes.front() & 1 ? 4177 : 4180);
  s.ipv4 = {boost::asio::ip::make_address_v4("10.0.0.1")};
  std::size_t start = 0;
  while (start <= bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view item = bytes.substr(start, end - start);
    auto eq = item.find('=');
    if (eq == std::string_view::npos)
      s.txt.emplace_back(std::string(item), std::nullopt);
    else
      s.txt.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    start = end + 1;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto m = read_pairing_metadata(bytes)) (void)metadata_usable(*m);
      break;
    case 1:
      (void)read_pairing_confirmation(bytes);
      break;
    case 2:
      if (auto links = parse_links_file(bytes)) {
        if (validate_links(*links)) {
          // What validates is written back as it was read.
          auto again = parse_links_file(links_file_text(*links));
          if (!again || *again != *links) __builtin_trap();
        }
      }
      break;
    case 3:
      (void)nearby_entry(service_from(bytes), "fuzz-own-desktop-id");
      break;
  }
  return 0;
}
