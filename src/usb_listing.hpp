// The USB device listing as printed by `usb-devices`, and the reset tool's
// command line.  Plain C++ on UTF-8 text; nothing here touches Python.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zun::usb {

// Vendor and product identifiers as printed (hex, no prefix), unchecked.
struct ProductIds {
    std::string vendor;
    std::string product;
    bool operator==(const ProductIds &o) const { return vendor == o.vendor && product == o.product; }
};

// One serial line that matched: the identifiers of the last product line
// before it, if it was usable.
struct ResetTarget {
    std::optional<ProductIds> ids;
};

// Stripped as Python's str.strip strips (its whitespace, Unicode's too).
std::string_view strip(std::string_view text);

// A product line ("P:  Vendor=1234 ProdID=abcd Rev=01.00") gives its vendor
// and product identifiers; nothing without the prefix or two "=" after it.
bool is_product_line(std::string_view line);
std::optional<ProductIds> product_ids(std::string_view line);

// The serial number on a line holding "SerialNumber=", stripped.
std::optional<std::string_view> serial_number(std::string_view line);

// One target per serial line equal to `serial`, in listing order (stripped
// of surrounding whitespace).  Each product line replaces the identifiers in
// effect; a malformed one leaves them unknown until the next good one.
std::vector<ResetTarget> find_reset_targets(std::string_view listing, std::string_view serial);

// `text` quoted for the POSIX shell: as it is when the shell takes all of it
// literally, else in single quotes.
std::string shell_quote(std::string_view text);

// The reset tool's command line: -v 0x<vendor> -p 0x<product> --reset-usb --verbose.
std::string reset_command(std::string_view tool_path, const ProductIds &ids);

}  // namespace zun::usb
